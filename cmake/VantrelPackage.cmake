# Debian packages from the tree (`cpack -G DEB` in a build directory), one per install
# component: libvantrel<soname version> (the shared library), libvantrel-dev (headers, static
# libraries, the CMake package, vantrel.pc and the libvantrel.so link) and vantrel-sample. The
# library's package is named after its soname, so that two minor versions of 0.x install side
# by side and a program keeps the one it was linked with.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "The Vantrel authors")
set(CPACK_PACKAGE_CONTACT "The Vantrel authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "HTTP downloads and uploads to files or memory, blocking or driven by notifications")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET vantrel-sample)
  list(APPEND CPACK_COMPONENTS_ALL sample)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on system libraries from the binaries themselves (dpkg-shlibdeps); the runtime
# package's shlibs file asks for exactly this version, as every 0.x minor breaks the layout.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(vantrel_runtime_package libvantrel${VANTREL_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vantrel_runtime_package})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Vantrel HTTP transfer library (shared library)")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvantrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Vantrel HTTP transfer library (headers, static libraries, CMake and pkg-config files)")
# The CMake package looks for curl and OpenSSL, and the static libraries need them.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${vantrel_runtime_package} (= ${PROJECT_VERSION}), libcurl4-openssl-dev | libcurl-dev, libssl-dev")

set(CPACK_DEBIAN_SAMPLE_PACKAGE_NAME vantrel-sample)
set(CPACK_DEBIAN_SAMPLE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SAMPLE_DESCRIPTION
  "Vantrel sample: one dialog for every transfer option, console or window")

include(CPack)
