# Lint as tests, so that the one test command also fails on unformatted code and on clang-tidy
# findings: clang-format over every C++ file of the project, clang-tidy over each source of the
# program (one test a file, so CTest runs them in parallel), the layering of the sources, and
# the man page.
find_program(CLANG_FORMAT clang-format REQUIRED)
find_program(CLANG_TIDY clang-tidy REQUIRED)
find_program(MANDOC mandoc REQUIRED)
# clang-tidy reads each source's flags from the build's compile_commands.json, which the presets
# ask for.
if(NOT CMAKE_EXPORT_COMPILE_COMMANDS)
  message(FATAL_ERROR "MORV_LINT needs CMAKE_EXPORT_COMPILE_COMMANDS=ON (set by the presets)")
endif()

file(GLOB_RECURSE lint_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/main.cpp
  ${PROJECT_SOURCE_DIR}/internal/*.cpp ${PROJECT_SOURCE_DIR}/internal/*.hpp
  ${PROJECT_SOURCE_DIR}/platform/*.cpp ${PROJECT_SOURCE_DIR}/platform/*.hpp
  ${PROJECT_SOURCE_DIR}/templates/*.hpp)
file(GLOB_RECURSE lint_tests CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.hpp
  ${PROJECT_SOURCE_DIR}/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/fuzz/*.hpp
  ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.hpp)

add_test(NAME lint.format
  COMMAND ${CLANG_FORMAT} --dry-run --Werror ${lint_sources} ${lint_tests}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(lint.format PROPERTIES LABELS lint TIMEOUT 60)

foreach(source IN LISTS lint_sources)
  if(source MATCHES "\\.cpp$")
    add_test(NAME lint.tidy.${source}
      COMMAND ${CLANG_TIDY} --quiet -p ${PROJECT_BINARY_DIR} ${source}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(lint.tidy.${source} PROPERTIES LABELS lint TIMEOUT 300)
  endif()
endforeach()

add_test(NAME lint.layers
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
# The same check over a tree with one planted include for each rule, which it must name.
add_test(NAME lint.layers.planted
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_LIST_DIR}/layers_fixture
          -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
set_tests_properties(lint.layers.planted PROPERTIES
  PASS_REGULAR_EXPRESSION "platform/http/planted.hpp: #include \"internal/app/app.hpp\".*platform/http/wire/planted.hpp: #include \"platform/http/loop/connection.hpp\".*platform/http/loop/planted.hpp: #include \"platform/http/room/room.hpp\"")
set_tests_properties(lint.layers lint.layers.planted PROPERTIES LABELS lint TIMEOUT 60)

# Every warning mandoc knows, style ones included, fails the page.
add_test(NAME lint.man COMMAND ${MANDOC} -Tlint -W style ${PROJECT_SOURCE_DIR}/dist/morv.1)
set_tests_properties(lint.man PROPERTIES LABELS lint TIMEOUT 60)
