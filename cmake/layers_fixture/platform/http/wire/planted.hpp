// A wire-format file that includes the connection's loop, which check_layers.cmake must find.
#include "platform/http/loop/connection.hpp"
