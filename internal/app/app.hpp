#pragma once

#include "platform/http/handler.hpp"

namespace app {

// Returns the application: a new route table, "/check" to the file endpoint and every other
// path to the share page, each route with its own empty record.
[[nodiscard]] platform::http::Handler New();

}  // namespace app
