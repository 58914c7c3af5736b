#include "platform/http/date.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace platform::http {

std::string_view HttpDate() {
  // "Sun, 06 Nov 1994 08:49:37 GMT", with room for any year snprintf may be handed.
  thread_local std::array<char, 64> text{};
  thread_local std::size_t size = 0;
  thread_local std::time_t cached = -1;

  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    // Names spelled out rather than taken from strftime, whose %a and %b follow the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached = now;
  }
  return {text.data(), size};
}

}  // namespace platform::http
