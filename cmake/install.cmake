# The installed layout, in the GNU directories: the three libraries, the jars
# (share/java), bin/kvt with its man page and bash completion; for C and C++
# users of the client the headers (include/kvt/platform), a pkg-config file
# and a CMake package. Two Debian packages: kvtnative (what runs) and
# kvtnative-dev (what builds against the client).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVT_PACKAGE kvtnative)
set(KVT_DEV_PACKAGE kvtnative-dev)
set(KVT_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvt)

# Installed files find their neighbours relative to their own place.
set_target_properties(prkvt kvtplatform kvtnative PROPERTIES INSTALL_RPATH "$ORIGIN")
file(RELATIVE_PATH kvt_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(kvt-command PROPERTIES INSTALL_RPATH "$ORIGIN/${kvt_bin_to_lib}")

install(TARGETS kvt_platform_headers kvtplatform prkvt EXPORT kvt-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvt)
install(TARGETS kvtnative LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(TARGETS kvt-command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install_jar(kvt DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java COMPONENT runtime)
install_jar(kvt-trace DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java COMPONENT runtime)
install(FILES tools/kvt/kvt.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME kvt
        COMPONENT runtime)

install(FILES platform/prkvt.h platform/export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvt/platform COMPONENT dev)
file(RELATIVE_PATH KVT_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KVT_PC_TO_PREFIX "${KVT_PC_TO_PREFIX}")
configure_file(cmake/prkvt.pc.in ${CMAKE_BINARY_DIR}/prkvt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/prkvt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
install(EXPORT kvt-targets NAMESPACE kvt:: DESTINATION ${KVT_CMAKEDIR} COMPONENT dev)
configure_package_config_file(cmake/kvt-config.cmake.in ${CMAKE_BINARY_DIR}/kvt-config.cmake
                              INSTALL_DESTINATION ${KVT_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kvt-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kvt-config.cmake ${CMAKE_BINARY_DIR}/kvt-config-version.cmake
        DESTINATION ${KVT_CMAKEDIR} COMPONENT dev)

# copyright and changelog.Debian.gz in /usr/share/doc/<package> of each.
string(TIMESTAMP kvt_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
                          ${CMAKE_BINARY_DIR}/debian/kvt.1.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/debian/changelog.Debian
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/tools/kvt/kvt.1 > ${CMAKE_BINARY_DIR}/debian/kvt.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian ${PROJECT_SOURCE_DIR}/tools/kvt/kvt.1
  COMMENT "Compressing the Debian changelog and the man page")
add_custom_target(kvt-package-docs ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
                                               ${CMAKE_BINARY_DIR}/debian/kvt.1.gz)
set(kvt_components runtime dev)
set(kvt_packages ${KVT_PACKAGE} ${KVT_DEV_PACKAGE})
install(FILES ${CMAKE_BINARY_DIR}/debian/kvt.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT runtime)
foreach(component package IN ZIP_LISTS kvt_components kvt_packages)
  install(FILES cmake/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KVT_PACKAGE})
set(CPACK_PACKAGE_VENDOR "kvtnative")
set(CPACK_PACKAGE_CONTACT "kvtnative maintainers <kvtnative@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Cluster registry: JNI library, registry client, Java API and the kvt command")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)  # no debugging data, and with it no build paths
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KVT_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Cluster registry: the kvt command, the registry client, the JNI library and the Java API")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libsqlite3-0 (>= 3.40.0)")
# The jars and the JNI library serve Java tools; kvt itself needs no Java.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS
    "openjdk-17-jre-headless | java17-runtime-headless")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KVT_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Cluster registry: headers, pkg-config file and CMake package of the registry client")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KVT_PACKAGE} (= ${PROJECT_VERSION})")
include(CPack)
