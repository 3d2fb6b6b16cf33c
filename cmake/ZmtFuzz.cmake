# Fuzz targets: one LLVMFuzzerTestOneInput per reader of outside input.
#
# Every target is always built into a replay program that CTest runs over
# each file of the target's checked-in seed corpus and of its crashes
# directory (inputs that once failed), with the compiler and sanitizers of
# the build at hand; so any build, g++ included, keeps the corpus passing.
#
# With ZMT_FUZZ (clang only; the `fuzz` preset) each target is also linked
# as a libFuzzer program `<name>_fuzzer` in <build>/fuzzers/, beside a file
# `<name>.dirs` naming its seed corpus, crashes directory and dictionary, for
# scripts/fuzz.sh. Everything in that build is compiled with coverage
# instrumentation and the address and undefined-behaviour sanitizers.

set(ZMT_FUZZ_REPLAY_MAIN ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
set(ZMT_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
if(ZMT_FUZZ)
  add_custom_target(fuzzers)
endif()

# zmt_add_fuzz_target(NAME name SOURCES src... [LIBS lib...]
#                     [CORPUS dir] [CRASHES dir] [DICT file] [HOST_SIDE])
#   CORPUS defaults to tests/fuzz/corpus/<name> and must hold at least one
#   file; CRASHES defaults to tests/fuzz/crashes/<name> and may be absent.
#   DICT is a libFuzzer dictionary of the format's tokens (magic numbers,
#   keywords) for the fuzz runs.
#   HOST_SIDE: the target needs the simulated host's side (card model),
#   which the user-space-only build (the 32-bit one) does not have; the
#   target is left out there.
function(zmt_add_fuzz_target)
  cmake_parse_arguments(F "HOST_SIDE" "NAME;CORPUS;CRASHES;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES)
    message(FATAL_ERROR "zmt_add_fuzz_target needs NAME and SOURCES")
  endif()
  if(F_HOST_SIDE AND ZMT_USER_ONLY)
    return()
  endif()
  if(NOT F_CORPUS)
    set(F_CORPUS ${ZMT_FUZZ_DIR}/corpus/${F_NAME})
  endif()
  if(NOT F_CRASHES)
    set(F_CRASHES ${ZMT_FUZZ_DIR}/crashes/${F_NAME})
  endif()
  if(NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "fuzz target ${F_NAME}: no seed corpus at ${F_CORPUS}")
  endif()

  set(replay fuzz_${F_NAME}_replay)
  add_executable(${replay} ${F_SOURCES} ${ZMT_FUZZ_REPLAY_MAIN})
  target_link_libraries(${replay} PRIVATE ${F_LIBS})
  target_include_directories(${replay} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME fuzz_replay.${F_NAME} COMMAND ${replay} ${F_CORPUS} --optional ${F_CRASHES})

  if(ZMT_FUZZ)
    set(fuzzer ${F_NAME}_fuzzer)
    add_executable(${fuzzer} ${F_SOURCES})
    target_link_libraries(${fuzzer} PRIVATE ${F_LIBS})
    target_include_directories(${fuzzer} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${fuzzer} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    if(F_DICT AND NOT IS_ABSOLUTE ${F_DICT})
      set(F_DICT ${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers/${F_NAME}.dirs "${F_CORPUS}\n${F_CRASHES}\n${F_DICT}\n")
    add_dependencies(fuzzers ${fuzzer})
  endif()
endfunction()
