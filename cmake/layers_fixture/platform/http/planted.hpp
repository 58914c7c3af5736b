// A platform file that includes the application, which check_layers.cmake must find.
#include "internal/app/app.hpp"
