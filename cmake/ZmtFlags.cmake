# Warnings and sanitizers for everything the project builds (not GoogleTest).
set(ZMT_WARNINGS -Wall -Wextra -Wshadow=local -Wformat=2 -Wno-unused-parameter
    -Wno-missing-field-initializers)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ZMT_WARNINGS}>"
                    "$<$<COMPILE_LANGUAGE:C>:-Wall;-Wextra;-Wno-unused-parameter>")
if(ZMT_WERROR)
  add_compile_options(-Werror)
endif()
if(ZMT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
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
