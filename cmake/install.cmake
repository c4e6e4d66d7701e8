# The installed layout: lib/ (the three libraries), share/java/ (the jars),
# bin/kvt, include/kvt/platform/ (the registry client's API), a pkg-config
# file and a CMake package for C and C++ users of the client; and a .deb.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVT_LIBDIR lib)
set_target_properties(prkvt kvtplatform kvtnative PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS kvt_platform_headers kvtplatform prkvt EXPORT kvt-targets
        LIBRARY DESTINATION ${KVT_LIBDIR} COMPONENT runtime)
install(TARGETS kvtnative LIBRARY DESTINATION ${KVT_LIBDIR} COMPONENT runtime)
install_jar(kvt DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java)
install_jar(kvt-trace DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java)
install_jar(kvt-cli DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java)
install(PROGRAMS ${CMAKE_BINARY_DIR}/java/kvt.installed DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME kvt)
install(FILES ${CMAKE_BINARY_DIR}/java/kvt.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME kvt)
install(FILES platform/prkvt.h platform/export.h DESTINATION include/kvt/platform)

configure_file(cmake/prkvt.pc.in ${CMAKE_BINARY_DIR}/prkvt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/prkvt.pc DESTINATION ${KVT_LIBDIR}/pkgconfig)

install(EXPORT kvt-targets NAMESPACE kvt:: DESTINATION ${KVT_LIBDIR}/cmake/kvt)
configure_package_config_file(cmake/kvt-config.cmake.in ${CMAKE_BINARY_DIR}/kvt-config.cmake
                              INSTALL_DESTINATION ${KVT_LIBDIR}/cmake/kvt)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kvt-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kvt-config.cmake ${CMAKE_BINARY_DIR}/kvt-config-version.cmake
        DESTINATION ${KVT_LIBDIR}/cmake/kvt)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvtnative)
set(CPACK_PACKAGE_VENDOR "kvtnative")
set(CPACK_PACKAGE_CONTACT "kvtnative maintainers <kvtnative@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Cluster registry: JNI library, registry client, Java API and the kvt command")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libsqlite3-0, openjdk-17-jre-headless | java17-runtime-headless, libpicocli-java, libjackson2-databind-java")
include(CPack)
