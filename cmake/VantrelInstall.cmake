# What `cmake --install` puts under its prefix: the two static libraries, the public headers
# under include/vantrel/ (so that "library/Vantrel.h" resolves with -I<prefix>/include/vantrel),
# the CMake package Vantrel (target Vantrel::vantrel) and the pkg-config file vantrel.pc. The
# package files find their prefix from where they lie, so an installed tree can be moved.
include(CMakePackageConfigHelpers)

set(VANTREL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vantrel)
set(VANTREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)
set(VANTREL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS vantrel vantrel_platform EXPORT VantrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${VANTREL_LIBRARY_HEADERS} DESTINATION ${VANTREL_INSTALL_INCLUDEDIR}/library)
install(FILES ${VANTREL_PLATFORM_HEADERS} DESTINATION ${VANTREL_INSTALL_INCLUDEDIR}/platform)

install(EXPORT VantrelTargets NAMESPACE Vantrel:: FILE VantrelTargets.cmake
  DESTINATION ${VANTREL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/VantrelConfig.cmake
  INSTALL_DESTINATION ${VANTREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/VantrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/VantrelConfig.cmake
  ${PROJECT_BINARY_DIR}/package/VantrelConfigVersion.cmake
  DESTINATION ${VANTREL_INSTALL_CMAKEDIR})

# The .pc names its prefix relative to its own folder (pkg-config's ${pcfiledir}).
file(RELATIVE_PATH VANTREL_PC_TO_PREFIX /${VANTREL_INSTALL_PKGCONFIGDIR} /)
string(REGEX REPLACE "/$" "" VANTREL_PC_TO_PREFIX "${VANTREL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${PROJECT_BINARY_DIR}/package/vantrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vantrel.pc DESTINATION ${VANTREL_INSTALL_PKGCONFIGDIR})

# The sample only when asked for; its window module must lie beside the executable.
if(VANTREL_INSTALL_SAMPLE AND TARGET vantrel-sample)
  install(TARGETS vantrel-sample RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET vantrel_sample_window)
    install(TARGETS vantrel_sample_window LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()
