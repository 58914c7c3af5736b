# MORV_SANITIZE names the sanitizers that every target of the build is compiled and linked with,
# as a list ("address;undefined", "thread"); the presets set it. MORV_FUZZ adds libFuzzer's
# coverage instrumentation to the same targets, so the fuzzers see into the code they drive.
set(MORV_SANITIZE "" CACHE STRING "Sanitizers to build with, a list: address, undefined, thread")

set(sanitize ${MORV_SANITIZE})
if(MORV_FUZZ)
  list(APPEND sanitize fuzzer-no-link)
endif()
if(sanitize)
  list(JOIN sanitize "," joined)
  add_compile_options(-fsanitize=${joined} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${joined})
endif()
if("undefined" IN_LIST MORV_SANITIZE)
  # A finding ends the run, so a test cannot pass over one.
  add_compile_options(-fno-sanitize-recover=all)
  # Clang 14 cannot assemble the function check inside coroutines.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
