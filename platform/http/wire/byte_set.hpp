#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/url/grammar/lut_chars.hpp>

namespace platform::http {

// A set of bytes as a table of 256, made once from a set of the URL grammar's: a loop over the
// short strings of a head (a path, a host) tests a byte with one load, where the grammar's own
// search is set up for long ones.
class ByteSet {
 public:
  constexpr explicit ByteSet(const boost::urls::grammar::lut_chars& chars) {
    for (std::size_t c = 0; c < in_.size(); ++c) {
      in_[c] = chars(static_cast<unsigned char>(c)) ? 1 : 0;
    }
  }

  // The first byte of `s` from `from` on that is not in the set, or the size of `s`. Four bytes
  // that are all in it pass in one step.
  [[nodiscard]] constexpr std::size_t Skip(std::string_view s, std::size_t from) const {
    const auto in = [&](std::size_t at) { return in_[static_cast<unsigned char>(s[at])]; };
    std::size_t i = from;
    while (s.size() - i >= 4 && (in(i + 3) & in(i + 2) & in(i + 1) & in(i)) != 0) i += 4;
    while (i < s.size() && in(i) != 0) ++i;
    return i;
  }

 private:
  std::array<std::uint8_t, 256> in_{};  // 1 for a byte in the set
};

}  // namespace platform::http
