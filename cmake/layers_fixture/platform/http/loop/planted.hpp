// A loop file that includes the room maker, which check_layers.cmake must find.
#include "platform/http/room/room.hpp"
