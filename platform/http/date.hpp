#pragma once

#include <string_view>

namespace platform::http {

// Returns the current time as an IMF-fixdate (RFC 9110 section 5.6.7), for the Date field.
// The text is cached per thread and rebuilt at most once a second; the view is valid until the
// calling thread asks again.
[[nodiscard]] std::string_view HttpDate();

}  // namespace platform::http
