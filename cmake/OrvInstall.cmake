# Installs the libraries, the public headers, orvtool and its manual page, a pkg-config file, a
# CMake package and the p11-kit module file; cmake/OrvPackage.cmake makes the Debian package of it.
include(CMakePackageConfigHelpers)

set(ORV_INSTALL_TARGETS)
foreach(t JV_ICC_ORV JV_ICC_MNGR ORV_Reader)
  if(TARGET ${t})
    list(APPEND ORV_INSTALL_TARGETS ${t})
  endif()
endforeach()

# Installed, the libraries find the reader driver beside them and orvtool finds the libraries,
# wherever the prefix is.
foreach(t IN LISTS ORV_INSTALL_TARGETS)
  set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()
if(TARGET orvtool)
  file(RELATIVE_PATH ORV_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(orvtool PROPERTIES INSTALL_RPATH "$ORIGIN/${ORV_BIN_TO_LIB}")
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS orv_headers EXPORT orvTargets)
if(ORV_INSTALL_TARGETS)
  install(TARGETS ${ORV_INSTALL_TARGETS} EXPORT orvTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET orvtool)
  install(TARGETS orvtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The OpenSSL provider goes beside the libraries (finding them through $ORIGIN), and a system
# install (prefix /usr or /usr/local) links it into OpenSSL's modules directory as orv.so, so
# that "-provider orv" needs no path. Other prefixes leave OpenSSL's directory alone: load it
# with -provider-path <prefix>/<libdir> or OPENSSL_MODULES.
if(TARGET orv-provider)
  set_target_properties(orv-provider PROPERTIES INSTALL_RPATH "$ORIGIN:${CMAKE_INSTALL_FULL_LIBDIR}")
  install(TARGETS orv-provider LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(ORV_OPENSSL_MODULESDIR libcrypto modulesdir)
  endif()
  set(ORV_OPENSSL_MODULESDIR "${ORV_OPENSSL_MODULESDIR}" CACHE PATH
      "OpenSSL's modules directory, where a system install links orv.so")
  if(ORV_OPENSSL_MODULESDIR)
    install(CODE "
      if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
        set(dir \"\$ENV{DESTDIR}${ORV_OPENSSL_MODULESDIR}\")
        file(MAKE_DIRECTORY \"\${dir}\")
        file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/orv-provider.so\"
             \"\${dir}/orv.so\" SYMBOLIC)
        message(STATUS \"Installing: \${dir}/orv.so\")
      endif()")
  endif()
endif()

install(EXPORT orvTargets NAMESPACE orv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orv)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orv)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvConfig.cmake ${PROJECT_BINARY_DIR}/orvConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orv)

# From <libdir>/pkgconfig back up to the prefix.
file(RELATIVE_PATH ORV_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/orv.pc.in ${PROJECT_BINARY_DIR}/orv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The PKCS#11 module registered with p11-kit: under /usr its module file is in p11-kit's own
# directory (share/p11-kit/modules), so that every p11-kit-aware program finds the token.
# The module's path is the one of this install (cmake --install --prefix decides it then).
if(TARGET orv-pkcs11)
  install(CODE "
    set(ORV_PKCS11_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/orv-pkcs11.so\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/orv.module.in\" \"${PROJECT_BINARY_DIR}/orv.module\"
                   @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/orv.module DESTINATION ${CMAKE_INSTALL_DATADIR}/p11-kit/modules)
endif()

include(${PROJECT_SOURCE_DIR}/cmake/OrvPackage.cmake)
