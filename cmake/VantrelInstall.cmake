# What `cmake --install` puts under its prefix: the shared library (with its soname link), the
# two static libraries, the public headers under include/vantrel/ (so that "library/Vantrel.h"
# resolves with -I<prefix>/include/vantrel), the CMake package Vantrel (target Vantrel::vantrel,
# the shared library; Vantrel::vantrel_static) and the pkg-config file vantrel.pc. The package
# files find their prefix from where they lie, so an installed tree can be moved. Components,
# one Debian package each (cmake/VantrelPackage.cmake): runtime (the versioned shared library),
# dev (everything to build against it) and sample (only when asked for).
include(CMakePackageConfigHelpers)

set(VANTREL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vantrel)
set(VANTREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)
set(VANTREL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS vantrel vantrel_platform EXPORT VantrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(TARGET vantrel_shared)
  install(TARGETS vantrel_shared EXPORT VantrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  # The shared library needs nothing at link time beyond itself.
  set(VANTREL_PC_LIBS "-L\${libdir} -lvantrel")
  set(VANTREL_PC_LIBS_PRIVATE "-lvantrel_platform -lcurl -lssl -lcrypto -pthread")
else()
  set(VANTREL_PC_LIBS "-L\${libdir} -lvantrel -lvantrel_platform")
  set(VANTREL_PC_LIBS_PRIVATE "-lcurl -lssl -lcrypto -pthread")
endif()

install(FILES ${VANTREL_LIBRARY_HEADERS} DESTINATION ${VANTREL_INSTALL_INCLUDEDIR}/library
  COMPONENT dev)
install(FILES ${VANTREL_PLATFORM_HEADERS} DESTINATION ${VANTREL_INSTALL_INCLUDEDIR}/platform
  COMPONENT dev)

install(EXPORT VantrelTargets NAMESPACE Vantrel:: FILE VantrelTargets.cmake
  DESTINATION ${VANTREL_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VantrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/VantrelConfig.cmake
  INSTALL_DESTINATION ${VANTREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/VantrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/VantrelConfig.cmake
  ${PROJECT_BINARY_DIR}/package/VantrelConfigVersion.cmake
  DESTINATION ${VANTREL_INSTALL_CMAKEDIR} COMPONENT dev)

# The .pc names its prefix relative to its own folder (pkg-config's ${pcfiledir}).
file(RELATIVE_PATH VANTREL_PC_TO_PREFIX /${VANTREL_INSTALL_PKGCONFIGDIR} /)
string(REGEX REPLACE "/$" "" VANTREL_PC_TO_PREFIX "${VANTREL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantrel.pc.in ${PROJECT_BINARY_DIR}/package/vantrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vantrel.pc DESTINATION ${VANTREL_INSTALL_PKGCONFIGDIR}
  COMPONENT dev)

# The sample and its manual page: their own component, which a plain `cmake --install` leaves
# out unless asked for (its package is built all the same); the window module must lie beside
# the executable.
if(TARGET vantrel-sample)
  if(VANTREL_INSTALL_SAMPLE)
    set(vantrel_sample_exclude)
  else()
    set(vantrel_sample_exclude EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS vantrel-sample RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT sample ${vantrel_sample_exclude})
  if(TARGET vantrel_sample_window)
    install(TARGETS vantrel_sample_window LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}
      COMPONENT sample ${vantrel_sample_exclude})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/sample/vantrel-sample.1.in
    ${PROJECT_BINARY_DIR}/sample/vantrel-sample.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/sample/vantrel-sample.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sample ${vantrel_sample_exclude})
endif()
