# Warnings and sanitizers for everything the project builds (not GoogleTest).
set(ZMT_WARNINGS -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wformat=2
    -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ZMT_WARNINGS}>"
                    "$<$<COMPILE_LANGUAGE:C>:-Wall;-Wextra;-Wno-unused-parameter>")
if(ZMT_WERROR)
  add_compile_options(-Werror)
endif()
# Debug sections compressed: a sanitizer build with its tests is several
# gigabytes otherwise, and the stack traces read them just the same.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-gz ZMT_HAVE_GZ)
if(ZMT_HAVE_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
if(ZMT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZMT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZMT_FUZZ needs clang (the fuzz preset sets it)")
  endif()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([=[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
  ]=] ZMT_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT ZMT_HAVE_LIBFUZZER)
    message(FATAL_ERROR "ZMT_FUZZ: clang cannot link -fsanitize=fuzzer (libclang-rt-dev missing?)")
  endif()
  # Coverage for everything the fuzz programs link; the programs themselves
  # add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Collects the sources of one directory; every directory globs so that new
# files need no edit of a shared list.
function(zmt_glob out)
  file(GLOB_RECURSE _s CONFIGURE_DEPENDS ${ARGN})
  list(FILTER _s EXCLUDE REGEX "/tests?/")
  if(NOT _s)
    set(_s ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${_s} PARENT_SCOPE)
endfunction()

# A library whose directory has no source yet still builds from this file.
set(ZMT_EMPTY_SOURCE ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
