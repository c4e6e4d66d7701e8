# CPack, before it makes the packages from the staged files: a package always
# installs into /usr, where the loader finds every library through its cache,
# so no file keeps the search path of a relocatable install (which would cost
# failed opens at every start), and prkvt.pc names /usr itself (pkg-config
# then leaves out the system's own directories).
file(GLOB_RECURSE kvt_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS kvt_staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  if(file MATCHES "/pkgconfig/prkvt\\.pc$")
    file(READ "${file}" pc)
    string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=${CPACK_PACKAGING_INSTALL_PREFIX}" pc "${pc}")
    file(WRITE "${file}" "${pc}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    file(RPATH_REMOVE FILE "${file}")
  endif()
endforeach()

# kvt.jar carries a copy of the JNI library, as the build made it (with its
# debugging data when the build has it): the packages' jars carry the staged
# copy instead, stripped like the library in LIBDIR/jni.
if(CPACK_KVT_JAR_TOOL)
  file(GLOB_RECURSE kvt_staged_jni "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/libkvtnative.so")
  list(FILTER kvt_staged_jni INCLUDE REGEX "/jni/libkvtnative\\.so$")
  file(GLOB_RECURSE kvt_staged_jars "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.jar")
  list(FILTER kvt_staged_jars INCLUDE REGEX "/share/java/[^/]*\\.jar$")
  list(LENGTH kvt_staged_jni count)
  foreach(jar IN LISTS kvt_staged_jars)
    if(IS_SYMLINK "${jar}" OR NOT count EQUAL 1)
      continue()
    endif()
    execute_process(COMMAND "${CPACK_KVT_JAR_TOOL}" tf "${jar}" OUTPUT_VARIABLE entries
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot list ${jar}")
    endif()
    string(REGEX MATCHALL "[^\n]*/libkvtnative\\.so" native_entries "${entries}")
    foreach(entry IN LISTS native_entries)
      set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/../kvt-jar-native")
      file(REMOVE_RECURSE "${stage}")
      get_filename_component(entry_dir "${entry}" DIRECTORY)
      file(COPY "${kvt_staged_jni}" DESTINATION "${stage}/${entry_dir}")
      execute_process(COMMAND "${CPACK_KVT_JAR_TOOL}" uf "${jar}" -C "${stage}" "${entry}"
                      RESULT_VARIABLE status)
      file(REMOVE_RECURSE "${stage}")
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot put the stripped JNI library into ${jar}")
      endif()
    endforeach()
  endforeach()
endif()
