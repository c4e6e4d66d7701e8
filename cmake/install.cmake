# The installed layout, in the GNU directories with the multiarch library
# directory (lib/<triplet> where the toolchain has one, as Debian lays out):
# the client and its services in LIBDIR, the JNI library in LIBDIR/jni, the
# jars (share/java), bin/kvt with its man page and bash completion; for C and
# C++ users of the client the headers (include/kvt/platform), a pkg-config
# file and a CMake package. Two Debian packages: kvtnative (what runs) and
# kvtnative-dev (what builds against the client).
# A LIBDIR given by the user stays; GNUInstallDirs' own default ("lib" outside
# /usr) gives way.
if(CMAKE_LIBRARY_ARCHITECTURE)
  if(DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
    get_property(kvt_libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  endif()
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR kvt_libdir_help STREQUAL "Object code libraries (lib)")
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
        CACHE PATH "Object code libraries (lib/<multiarch triplet>)" FORCE)
  endif()
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/standalone.cmake)

set(KVT_PACKAGE kvtnative)
set(KVT_DEV_PACKAGE kvtnative-dev)
set(KVT_PACKAGE_CONTACT "kvtnative maintainers <kvtnative@kestro.example>"
    CACHE STRING "Maintainer of the Debian packages (name <address>)")
set(KVT_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvt)
set(KVT_JNIDIR ${CMAKE_INSTALL_LIBDIR}/jni)

# Library search paths. A target keeps one path for the build tree and the
# install tree (BUILD_WITH_INSTALL_RPATH): when CMake edits the path at
# install time it pads the build tree's with empty entries, which the loader
# takes for the current directory. The path names each needed library's
# build directory relative to the file ($ORIGIN/...), nothing outside the
# build tree. At install it becomes the installed neighbours' directory
# relative to the file where LIBDIR is not one of the loader's own
# directories, and no path at all where it is: the loader then finds the
# libraries through its cache, without a failed open. The .deb
# always installs into /usr and carries none (see package_tree.cmake).
set(kvt_loader_dirs ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
function(kvt_output_dir target out)
  get_target_property(type ${target} TYPE)
  set(property LIBRARY_OUTPUT_DIRECTORY)
  if(type STREQUAL "EXECUTABLE")
    set(property RUNTIME_OUTPUT_DIRECTORY)
  endif()
  get_target_property(dir ${target} ${property})
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()
set(kvt_fix_runpath "")
function(kvt_search_path target destination)  # ARGN: the libraries it needs
  kvt_output_dir(${target} from)
  set(build_path "")
  foreach(library IN LISTS ARGN)
    kvt_output_dir(${library} to)
    file(RELATIVE_PATH relative ${from} ${to})
    list(APPEND build_path "$ORIGIN/${relative}")
  endforeach()
  list(TRANSFORM build_path REPLACE "/$" "")
  list(REMOVE_DUPLICATES build_path)
  set(install_path "")
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST kvt_loader_dirs)
    file(RELATIVE_PATH relative ${CMAKE_INSTALL_PREFIX}/${destination} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(install_path "$ORIGIN/${relative}")
    string(REGEX REPLACE "/$" "" install_path "${install_path}")
  endif()
  # Room for the install path, which replaces it in place: the first entry
  # again (the loader skips a repeated directory).
  list(GET build_path 0 first)
  string(LENGTH "${install_path}" needed)
  while(TRUE)
    string(JOIN ":" joined ${build_path})
    string(LENGTH "${joined}" length)
    if(length GREATER_EQUAL needed)
      break()
    endif()
    list(APPEND build_path "${first}")
  endwhile()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${build_path}")
  set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  if(install_path)
    string(REPLACE "$" "\\$" install_path "${install_path}")
    set(edit "file(RPATH_SET FILE \"${file}\" NEW_RPATH \"${install_path}\")")
  else()
    set(edit "file(RPATH_REMOVE FILE \"${file}\")")
  endif()
  set(kvt_fix_runpath "${kvt_fix_runpath}${edit}\n" PARENT_SCOPE)
endfunction()
kvt_search_path(prkvt ${CMAKE_INSTALL_LIBDIR} kvtplatform)
# The JNI library stands alone (bridge/CMakeLists.txt) and is also carried in
# kvt.jar and extracted to a temporary directory: no search path at all, none
# that could lead next to that directory.
if(TARGET kvtnative)
  set_target_properties(kvtnative PROPERTIES SKIP_BUILD_RPATH ON)
endif()
if(NOT KVT_COMMAND_STANDALONE)
  kvt_search_path(kvt-command ${CMAKE_INSTALL_BINDIR} prkvt kvtplatform)
endif()

install(TARGETS kvt_platform_headers kvtplatform prkvt EXPORT kvt-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET kvtnative)
  install(TARGETS kvtnative LIBRARY DESTINATION ${KVT_JNIDIR} COMPONENT runtime)
endif()
install(TARGETS kvt-command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(CODE "${kvt_fix_runpath}" COMPONENT runtime)
install(FILES tools/kvt/kvt.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME kvt
        COMPONENT runtime)

# Java: every jar that java/ builds (a versioned jar comes with its plain
# link, as add_jar(... VERSION) makes them), and the poms beside them in the
# Maven repository layout (install_poms.cmake; none yet is no error).
set(kvt_java_targets "")
if(KVT_JAVA)
  get_property(kvt_java_targets DIRECTORY ${PROJECT_SOURCE_DIR}/java PROPERTY BUILDSYSTEM_TARGETS)
endif()
foreach(target IN LISTS kvt_java_targets)
  get_target_property(jar ${target} JAR_FILE)
  if(jar AND NOT target MATCHES "(test|bench|sources|javadoc)")
    install_jar(${target} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java COMPONENT runtime)
  endif()
endforeach()
install(CODE "set(KVT_POM_DIR \"${CMAKE_BINARY_DIR}/java\")
set(KVT_JAVADIR \"${CMAKE_INSTALL_DATAROOTDIR}/java\")
set(KVT_MAVENDIR \"${CMAKE_INSTALL_DATAROOTDIR}/maven-repo\")
include(\"${PROJECT_SOURCE_DIR}/cmake/install_poms.cmake\")" COMPONENT runtime)

# Headers under include/kvt: `#include <kvt/platform/prkvt.h>` with the
# flags of prkvt.pc or of the CMake package.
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

# copyright, changelog.gz and the reference pages in /usr/share/doc/<package>.
string(TIMESTAMP kvt_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP kvt_year "%Y" UTC)
configure_file(cmake/copyright ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
configure_file(cmake/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
                          ${CMAKE_BINARY_DIR}/debian/kvt.1.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/debian/changelog
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/tools/kvt/kvt.1 > ${CMAKE_BINARY_DIR}/debian/kvt.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog ${PROJECT_SOURCE_DIR}/tools/kvt/kvt.1
  COMMENT "Compressing the changelog and the man page")
add_custom_target(kvt-package-docs ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz
                                               ${CMAKE_BINARY_DIR}/debian/kvt.1.gz)
set(kvt_components runtime dev)
set(kvt_packages ${KVT_PACKAGE} ${KVT_DEV_PACKAGE})
install(FILES ${CMAKE_BINARY_DIR}/debian/kvt.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT runtime)
foreach(component package IN ZIP_LISTS kvt_components kvt_packages)
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES docs/kvt.md docs/zookeeper.md docs/bridge.md docs/java.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KVT_PACKAGE} COMPONENT runtime)
install(FILES docs/registry-client.md docs/platform-services.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KVT_DEV_PACKAGE} COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KVT_PACKAGE})
set(CPACK_PACKAGE_VENDOR "kvtnative")
set(CPACK_PACKAGE_CONTACT ${KVT_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)  # no debugging data, and with it no build paths
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_tree.cmake)
if(KVT_JAVA)
  set(CPACK_KVT_JAR_TOOL ${Java_JAR_EXECUTABLE})  # for package_tree.cmake
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the binaries: dpkg-shlibdeps names the package of every
# library a file of the package needs (the package's own libraries are found
# in its tree), and the package's shlibs file lets others depend on it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# A library loaded at run time by its soname (the ZooKeeper store's libcrypto,
# registry/CMakeLists.txt) is in no binary's NEEDED list: the package that
# holds it, with the version its shlibs file gives, is added by hand.
if(KVT_CRYPTO_SONAME)
  file(REAL_PATH "${OPENSSL_CRYPTO_LIBRARY}" kvt_crypto_file)
  execute_process(COMMAND dpkg-query -S ${kvt_crypto_file} OUTPUT_VARIABLE kvt_crypto_owner
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(kvt_crypto_owner MATCHES "^([^:]+)(:[^:]*)?: ")
    set(kvt_crypto_package ${CMAKE_MATCH_1})
    execute_process(COMMAND dpkg-query --control-show ${CMAKE_MATCH_1}${CMAKE_MATCH_2} shlibs
                    OUTPUT_VARIABLE kvt_crypto_shlibs ERROR_QUIET)
    if(kvt_crypto_shlibs MATCHES "(^|\n)libcrypto [^ ]+ ([^\n]+)")
      set(kvt_crypto_package ${CMAKE_MATCH_2})
    endif()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ${kvt_crypto_package})
  else()
    message(WARNING "no package holds ${kvt_crypto_file}: the packages will not depend on it")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The libraries are in a directory of the loader: dpkg runs ldconfig through
# its trigger (CPack adds an ldconfig call to postinst and postrm as well).
configure_file(cmake/triggers ${CMAKE_BINARY_DIR}/debian/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/triggers)
# Each package's Description is its own: a synopsis line, then the long text.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KVT_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "cluster registry: the kvt command, client, JNI library, Java API
kvtnative keeps a cluster registry: keys named by paths of components,
each with an optional typed value and an owning user, an owning group and
three permission words, in an SQLite file or on a ZooKeeper ensemble.
.
This package holds kvt, the operator's command (with its man page and bash
completion), the registry client library and its platform services, the JNI
library behind the Java natives and the Java API jars.")
# The jars and the JNI library serve Java tools; kvt itself needs no Java.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "default-jre-headless | java17-runtime-headless")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KVT_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "cluster registry: development files of the registry client
kvtnative keeps a cluster registry: keys named by paths of components,
each with an optional typed value and an owning user, an owning group and
three permission words.
.
This package holds what C and C++ programs need to build against the
registry client library: its header (kvt/platform/prkvt.h), the link names
of the libraries, a pkg-config file (prkvt) and a CMake package (kvt,
target kvt::prkvt).")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KVT_PACKAGE} (= ${PROJECT_VERSION})")
include(CPack)
