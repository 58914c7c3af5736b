#pragma once

#include <string>
#include <string_view>

#include <boost/format.hpp>

namespace platform::fmt {

// Formats `format` with `a` in Boost.Format's printf-style syntax: "%s", "%d", "%5.2f",
// positional "%1%", and "%%" for a literal percent. Each value is written with its operator<<,
// so the conversion letter picks the layout, not the type.
//
// Never throws for a format and values that do not match (too few values, too many, a malformed
// conversion): the result is Boost.Format's best effort with its exceptions turned off. Missing
// values leave their conversion empty, extra values are dropped, and a "%" that starts no valid
// conversion may swallow the character after it.
template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  boost::format f;
  // Before parse(): a malformed format is reported as it is parsed.
  f.exceptions(boost::io::no_error_bits);
  f.parse(std::string(format));
  (static_cast<void>(f % a), ...);
  return f.str();
}

}  // namespace platform::fmt
