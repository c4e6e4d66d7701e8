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
