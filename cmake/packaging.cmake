# Debian packages of the installed tree (CPack, DEB generator), one per install component:
#  - libtarnix5: the runtime, the two shared libraries and their SONAME links;
#  - libtarnix-dev: the headers, the CMake package files, the pkg-config file and the .so
#    development links; it depends on the runtime package of the same version.
# Build them with the package preset (it installs under /usr):
#   cmake --preset package && cmake --build --preset package && cpack --preset package
# tests/package/check.sh builds them and checks their contents and a host built against them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnix)
set(CPACK_PACKAGE_VENDOR "tarnix")
set(CPACK_PACKAGE_CONTACT "tarnix maintainers <maintainers@tarnix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Pool of costly objects kept for reuse under text names, for multi-threaded hosts")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "tarnix shared libraries: the resource pool (libtarnix) and its platform layer (libtarnix-platform)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "tarnix development files: headers, CMake package and pkg-config file")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>-<release>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtarnix${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The C and C++ runtime dependencies come from dpkg-shlibdeps; the pool library's dependency on
# the platform library is inside the package itself.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtarnix-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

include(CPack)
