# What a Maven repository and the Debian Java layout want of each jar: the
# version in its name (<artifact>-<version>.jar, with the plain <artifact>.jar
# a link to it) and in its manifest, a pom with the coordinates
# kestro.tav:<artifact>:<version>, a sources jar and a Javadoc jar, the
# Javadoc built with doclint, any warning failing the build. All of them land
# in this directory of the build tree:
#   <artifact>-<version>.jar, <artifact>.jar, <artifact>-<version>.pom,
#   <artifact>-<version>-sources.jar, <artifact>-<version>-javadoc.jar,
#   javadoc/<artifact>/index.html
set(KVT_MAVEN_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

# Writes <artifact>.MANIFEST.MF (the title and the version) and sets var to its path.
function(kvt_jar_manifest artifact title var)
  set(KVT_JAR_TITLE "${title}")
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${artifact}.MANIFEST.MF)
  configure_file(${KVT_MAVEN_TEMPLATES}/MANIFEST.MF.in ${manifest} @ONLY)
  set(${var} ${manifest} PARENT_SCOPE)
endfunction()

# kvt_maven_artifacts(<jar target> TITLE <name> DESCRIPTION <text>
#   SOURCE_DIR <dir of the module's sources> DOCLINT <doclint groups>
#   [REQUIRES <jar targets on the module path and in the pom's dependencies>])
function(kvt_maven_artifacts target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TITLE;DESCRIPTION;SOURCE_DIR;DOCLINT" "REQUIRES")
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}-${PROJECT_VERSION})

  set(KVT_POM_ARTIFACT ${target})
  set(KVT_JAR_TITLE "${arg_TITLE}")
  set(KVT_POM_DESCRIPTION "${arg_DESCRIPTION}")
  set(KVT_POM_DEPENDENCIES "")
  set(module_path "")
  set(required_jars "")
  if(arg_REQUIRES)
    string(APPEND KVT_POM_DEPENDENCIES "  <dependencies>\n")
    foreach(required IN LISTS arg_REQUIRES)
      string(APPEND KVT_POM_DEPENDENCIES "    <dependency>\n"
             "      <groupId>kestro.tav</groupId>\n"
             "      <artifactId>${required}</artifactId>\n"
             "      <version>${PROJECT_VERSION}</version>\n"
             "    </dependency>\n")
      get_target_property(jar ${required} JAR_FILE)
      list(APPEND required_jars ${jar})
    endforeach()
    string(APPEND KVT_POM_DEPENDENCIES "  </dependencies>\n")
    list(JOIN required_jars ":" joined)
    set(module_path --module-path ${joined})
  endif()
  configure_file(${KVT_MAVEN_TEMPLATES}/pom.xml.in ${base}.pom @ONLY)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${arg_SOURCE_DIR} ${arg_SOURCE_DIR}/*.java)
  set(source_files "")
  set(source_args "")
  foreach(source IN LISTS sources)
    list(APPEND source_files ${arg_SOURCE_DIR}/${source})
    list(APPEND source_args -C ${arg_SOURCE_DIR} ${source})
  endforeach()
  add_custom_command(OUTPUT ${base}-sources.jar
    COMMAND ${CMAKE_COMMAND} -E rm -f ${base}-sources.jar
    COMMAND ${Java_JAR_EXECUTABLE} --create --file ${base}-sources.jar ${source_args}
    DEPENDS ${source_files}
    COMMENT "Packing the sources of ${target}" VERBATIM)

  set(doc ${CMAKE_CURRENT_BINARY_DIR}/javadoc/${target})
  add_custom_command(OUTPUT ${base}-javadoc.jar
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${doc} ${base}-javadoc.jar
    COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet --release 17 -encoding UTF-8 -docencoding UTF-8
            -charset UTF-8 -notimestamp -Xdoclint:${arg_DOCLINT} -Werror
            -windowtitle "${arg_TITLE} ${PROJECT_VERSION}" -doctitle "${arg_TITLE} ${PROJECT_VERSION}"
            ${module_path} -d ${doc} ${source_files}
    COMMAND ${Java_JAR_EXECUTABLE} --create --file ${base}-javadoc.jar -C ${doc} .
    DEPENDS ${source_files} ${arg_REQUIRES} ${required_jars}
    COMMENT "Building the Javadoc of ${target}" VERBATIM)

  add_custom_target(${target}-maven ALL DEPENDS ${base}-sources.jar ${base}-javadoc.jar)
  add_dependencies(${target}-maven ${target})
endfunction()
