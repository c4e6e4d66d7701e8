# kvt standing alone: the client's and its services' objects and the C++
# runtime linked into the program, so that it loads no library of this
# project and no libstdc++ (a third less start-up; see docs/benchmarks.md).
# The tests that preload a library at the client's seam need it OFF: it is
# the default of builds without tests (-DBUILD_TESTING=OFF: scripts/kvt.sh,
# the benchmarks, a release build for the package).
set(kvt_standalone_default OFF)
if(DEFINED BUILD_TESTING AND NOT BUILD_TESTING AND NOT KVT_SANITIZE)
  set(kvt_standalone_default ON)
endif()
option(KVT_COMMAND_STANDALONE
       "Link the client, its services and the C++ runtime into kvt (no seam for preloaded tests)"
       ${kvt_standalone_default})
if(KVT_COMMAND_STANDALONE)
  if(KVT_SANITIZE)
    message(FATAL_ERROR "KVT_COMMAND_STANDALONE links libstdc++ statically, which the sanitizers cannot follow")
  endif()
  get_target_property(kvt_command_libraries kvt-command LINK_LIBRARIES)
  foreach(library prkvt kvtplatform)
    get_target_property(dependencies ${library} LINK_LIBRARIES)
    list(APPEND kvt_command_libraries ${dependencies})
  endforeach()
  list(REMOVE_ITEM kvt_command_libraries prkvt kvtplatform)
  list(REMOVE_DUPLICATES kvt_command_libraries)
  set_property(TARGET kvt-command PROPERTY LINK_LIBRARIES ${kvt_command_libraries})
  target_sources(kvt-command PRIVATE $<TARGET_OBJECTS:prkvt> $<TARGET_OBJECTS:kvtplatform>)
  # The services' library still comes through the ZooKeeper store's usage
  # requirements; --as-needed drops it, and kvt needs no search path.
  target_link_options(kvt-command PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  set_target_properties(kvt-command PROPERTIES SKIP_BUILD_RPATH ON)
endif()
