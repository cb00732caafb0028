# The Debian package (cpack -G DEB in a build configured with CMAKE_INSTALL_PREFIX=/usr, as
# scripts/test-package.sh makes it): exactly what cmake --install places, with the libraries'
# dependencies found by dpkg-shlibdeps and ldconfig run by a trigger.
set(CPACK_PACKAGE_NAME orv)
set(CPACK_PACKAGE_VENDOR "orv")
set(CPACK_PACKAGE_CONTACT "orv maintainers <maintainers@orv.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
# The install rules' own checks of the prefix (OpenSSL's modules directory for /usr) see /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p11-kit")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pcscd, opensc")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "${PROJECT_DESCRIPTION}\n The token library libJV_ICC_ORV, the management library libJV_ICC_MNGR, the reader driver libORV_Reader with virtual cards, orvtool, the PKCS#11 module orv-pkcs11.so registered with p11-kit and the OpenSSL provider, with headers, pkg-config and CMake files.")
include(CPack)
