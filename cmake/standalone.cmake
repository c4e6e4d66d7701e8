# kvt standing alone: the services' and the client's objects and the C++
# runtime linked into the program (as the JNI library takes them), so that it
# loads no library of this project and no libstdc++: a quarter less start-up
# (docs/benchmarks.md). The tests that preload a library at the client's seam
# need it OFF: it is the default of builds without tests (-DBUILD_TESTING=OFF:
# scripts/kvt.sh, the benchmarks, a release build for the packages).
set(kvt_standalone_default OFF)
if(DEFINED BUILD_TESTING AND NOT BUILD_TESTING AND NOT KVT_SANITIZE AND NOT KVT_FUZZ)
  set(kvt_standalone_default ON)
endif()
option(KVT_COMMAND_STANDALONE
       "Link the client, its services and the C++ runtime into kvt (no seam for preloaded tests)"
       ${kvt_standalone_default})
if(KVT_COMMAND_STANDALONE)
  if(KVT_SANITIZE OR KVT_FUZZ)
    message(FATAL_ERROR "KVT_COMMAND_STANDALONE links libstdc++ statically, which the sanitizers cannot follow")
  endif()
  # The services first, then the client: globals are made in link order and
  # destroyed in reverse, the client's before those of the services it calls.
  get_target_property(kvt_command_libraries kvt-command LINK_LIBRARIES)
  list(REMOVE_ITEM kvt_command_libraries prkvt kvtplatform)
  set_property(TARGET kvt-command PROPERTY LINK_LIBRARIES
               kvtplatform_objects prkvt_objects ${kvt_command_libraries})
  # The static utilities still name the shared libraries; --as-needed drops
  # them, and kvt needs no search path.
  target_link_options(kvt-command PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  set_target_properties(kvt-command PROPERTIES SKIP_BUILD_RPATH ON)
endif()
