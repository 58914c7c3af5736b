#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::htmltemplate {

// The first position in [i, end) of `text` that holds one of the bytes `cs`, or `end`. Looks at
// eight bytes at a time: the runs that the tokenizer passes over are mostly too short for a
// call to memchr to pay, and too long to step through byte by byte. Reads nothing outside
// [i, end).
template <class... Chars>
[[gnu::always_inline]] inline std::size_t FindFirstOf(std::string_view text, std::size_t i,
                                                      std::size_t end, Chars... cs) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kLow7 = kOnes * 0x7F;
  // The high bit of each byte of `w` that is zero. Each byte is worked out on its own (no
  // carry crosses into the next), so every bit is exact.
  const auto zero_bytes = [](std::uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); };
  for (; end - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    const std::uint64_t hits = (zero_bytes(w ^ (kOnes * static_cast<unsigned char>(cs))) | ...);
    if (hits != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(hits)
                                                                 : std::countl_zero(hits);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  while (i < end && ((text[i] != cs) && ...)) ++i;
  return i;
}

}  // namespace platform::htmltemplate
