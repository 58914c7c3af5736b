# cmake -DROOT=<source tree> -P check_layers.cmake
#
# Fails when a file includes one of a layer it must not know:
# - platform/ includes nothing of internal/ or templates/: the platform layer serves any program
#   and knows nothing of this one;
# - platform/http/wire/ includes nothing of the connection's loop (loop/) or of making room
#   (room/): the wire format is the bytes of HTTP and their rules, whoever serves them;
# - platform/http/loop/ includes nothing of room/: making room decides which of the loops'
#   waiting connections yield, so it knows the loops, and a loop knows only the bound it asks.
set(found "")

# check(<folder> <included folders as a regex alternation>)
function(check folder forbidden)
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${folder}/*)
  foreach(source IN LISTS sources)
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${forbidden})/")
    foreach(line IN LISTS includes)
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${source}: ${line}")
    endforeach()
  endforeach()
  set(found "${found}" PARENT_SCOPE)
endfunction()

check(platform "internal|templates")
check(platform/http/wire "platform/http/loop|platform/http/room")
check(platform/http/loop "platform/http/room")
if(found)
  message(FATAL_ERROR "an include crosses a layer:${found}")
endif()
