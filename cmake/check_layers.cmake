# cmake -DROOT=<source tree> -P check_layers.cmake
#
# Fails when a file under platform/ includes one under internal/ or templates/: the platform
# layer serves any program and knows nothing of this one.
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/platform/*)
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS ${ROOT}/${source} includes
    REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](internal|templates)/")
  foreach(line IN LISTS includes)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "platform/ includes the application:${found}")
endif()
