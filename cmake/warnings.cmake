# Warnings for the project's own targets only, linked PRIVATE, so Boost's headers stay quiet.
# -Werror comes from the presets (CMAKE_COMPILE_WARNING_AS_ERROR), not from here.
add_library(morv_warnings INTERFACE)
target_compile_options(morv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wdouble-promotion
  -Wimplicit-fallthrough)
# GCC 12 takes the frame allocation of Asio's coroutines for a mismatched new/delete pair.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(morv_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
