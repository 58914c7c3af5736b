#pragma once

#include <string>
#include <string_view>

namespace tests {

// `out`, bytes a server wrote, with the value of every Date field replaced, since it changes by
// the second: what is left must not depend on when it was written.
inline std::string MaskDates(std::string out) {
  constexpr std::string_view kDate = "\r\nDate: ";
  for (auto at = out.find(kDate); at != std::string::npos; at = out.find(kDate, at + 1)) {
    const auto from = at + kDate.size();
    out.replace(from, out.find("\r\n", from) - from, "-");
  }
  return out;
}

}  // namespace tests
