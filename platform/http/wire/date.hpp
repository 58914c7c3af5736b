#pragma once

#include <array>
#include <ctime>
#include <string_view>

namespace platform::http {

// The current time as an IMF-fixdate (RFC 9110 section 5.6.7), for the Date field, formatted at
// most once a second.
class DateCache {
 public:
  // Valid until the next call. Inline, since all but one call a second only compare the time.
  [[nodiscard]] std::string_view Now() {
    const std::time_t now = std::time(nullptr);
    if (now != formatted_) Format(now);
    return {text_.data(), size_};
  }

 private:
  void Format(std::time_t now);

  // "Sun, 06 Nov 1994 08:49:37 GMT", with room for any year snprintf may be handed.
  std::array<char, 64> text_{};
  std::size_t size_ = 0;
  std::time_t formatted_ = -1;
};

}  // namespace platform::http
