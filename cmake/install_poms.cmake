# Run at install time: every pom the java/ build wrote (kvt*.pom, anywhere
# below KVT_POM_DIR) goes to the Maven repository layout under KVT_MAVENDIR,
# MAVENDIR/<group as a path>/<artifact>/<version>/<artifact>-<version>.pom,
# with a relative link beside it to the versioned jar in KVT_JAVADIR when that
# jar is installed. No pom is no error.
file(GLOB_RECURSE kvt_poms LIST_DIRECTORIES false "${KVT_POM_DIR}/kvt*.pom")
set(kvt_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(pom IN LISTS kvt_poms)
  file(READ "${pom}" text)
  # The project's own coordinates: outside <parent>, <dependencies>,
  # <dependencyManagement>, <build>, <plugins> and <profiles>.
  foreach(block parent dependencyManagement dependencies build plugins profiles)
    string(REGEX REPLACE "<${block}>.*</${block}>" "" text "${text}")
  endforeach()
  set(coordinates)
  foreach(field groupId artifactId version)
    if(NOT text MATCHES "<${field}>[ \t\r\n]*([^< \t\r\n]+)[ \t\r\n]*</${field}>")
      message(FATAL_ERROR "${pom}: no <${field}> of the project")
    endif()
    list(APPEND coordinates "${CMAKE_MATCH_1}")
  endforeach()
  list(GET coordinates 0 group)
  list(GET coordinates 1 artifact)
  list(GET coordinates 2 version)
  string(REPLACE "." "/" group_path "${group}")
  set(dir "${KVT_MAVENDIR}/${group_path}/${artifact}/${version}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${dir}" TYPE FILE
       RENAME "${artifact}-${version}.pom" FILES "${pom}")
  set(jar "${KVT_JAVADIR}/${artifact}-${version}.jar")
  if(EXISTS "${kvt_root}/${jar}")
    file(RELATIVE_PATH target "/${dir}" "/${jar}")
    set(link "${kvt_root}/${dir}/${artifact}-${version}.jar")
    message(STATUS "Installing: ${link} -> ${target}")
    file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${dir}/${artifact}-${version}.jar")
  endif()
endforeach()
