#pragma once

#include <array>
#include <string_view>

#include <boost/url/grammar/lut_chars.hpp>

namespace platform::http {

// A set of bytes as a table of 256, made once from a set of the URL grammar's: a loop over the
// short strings of a head (a path, a host) tests a byte with one load, where the grammar's own
// search is set up for long ones.
class ByteSet {
 public:
  constexpr explicit ByteSet(const boost::urls::grammar::lut_chars& chars) {
    for (std::size_t c = 0; c < in_.size(); ++c) in_[c] = chars(static_cast<unsigned char>(c));
  }

  // Whether every byte of `s` is in the set.
  [[nodiscard]] constexpr bool HoldsAll(std::string_view s) const {
    for (char c : s) {
      if (!in_[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }

 private:
  std::array<bool, 256> in_{};
};

}  // namespace platform::http
