# libFuzzer builds: clang, every target compiled with coverage for the
# fuzzer and with AddressSanitizer and UndefinedBehaviorSanitizer, in a build
# directory of their own (scripts/fuzz.sh makes build/fuzz).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KVT_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

add_custom_target(kvt_fuzzers)

# kvt_fuzzer(name SOURCES file... [LIBS target...] [FLAGS libFuzzer flag...]
#            [CORPUS name] [MANUAL]): a fuzzer whose seed corpus is
# tests/fuzz/corpus/<name>/ (or that of the CORPUS name). Every fuzzer made
# here is listed in <build>/fuzzers.txt ("name binary corpus flags..." a
# line), which scripts/fuzz.sh runs; a MANUAL one goes to
# <build>/fuzzers-manual.txt instead, run only when scripts/fuzz.sh names it.
function(kvt_fuzzer name)
  cmake_parse_arguments(F "MANUAL" "CORPUS" "SOURCES;LIBS;FLAGS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${name})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)  # support/
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kvt_fuzzers ${name})
  set(list KVT_FUZZER_LINES)
  if(F_MANUAL)
    set(list KVT_MANUAL_FUZZER_LINES)
  endif()
  set_property(GLOBAL APPEND PROPERTY ${list}
               "${name} $<TARGET_FILE:${name}> ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${F_CORPUS} ${F_FLAGS}")
endfunction()

function(kvt_write_fuzzer_list)
  foreach(kind "" "-manual")
    string(TOUPPER "${kind}" k)
    string(REPLACE "-" "_" k "${k}")
    get_property(lines GLOBAL PROPERTY KVT${k}_FUZZER_LINES)
    list(JOIN lines "\n" content)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers${kind}.txt CONTENT "${content}\n")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kvt_write_fuzzer_list)
