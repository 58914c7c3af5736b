#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::htmltemplate {

// A stop for FindFirstOf that stands for every byte up to ' ': the space and the controls. One
// comparison finds the five HTML space bytes among them, where five would find them one by
// one; the other controls are so rare in a tag that a state that stops at one may take it as
// any other byte and go on.
struct UpToSpace {};

namespace detail {

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kLow7 = kOnes * 0x7F;

// The high bit of each byte of `w` that is `c`, or that is at most ' '. Each byte is worked out
// on its own (no carry crosses into the next), so every bit is exact.
constexpr std::uint64_t WordHits(std::uint64_t w, char c) {
  w ^= kOnes * static_cast<unsigned char>(c);
  return ~(((w & kLow7) + kLow7) | w | kLow7);
}
constexpr std::uint64_t WordHits(std::uint64_t w, UpToSpace) {
  return ~(((w & kLow7) + kOnes * (0x80 - ' ' - 1)) | w | kLow7);
}

constexpr bool IsHit(char b, char c) { return b == c; }
constexpr bool IsHit(char b, UpToSpace) { return static_cast<unsigned char>(b) <= ' '; }

#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

inline __m128i Hits(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline __m128i Hits(__m128i v, UpToSpace) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v);
}

// Bit k set where byte i + k of `text` is a hit for one of `stops`; the text must hold the
// sixteen bytes from i.
template <class... Stops>
[[gnu::always_inline]] inline unsigned BlockHits(std::string_view text, std::size_t i,
                                                 Stops... stops) {
  __m128i v;
  std::memcpy(&v, text.data() + i, kBlock);
  return static_cast<unsigned>(_mm_movemask_epi8((Hits(v, stops) | ...)));
}
#endif

}  // namespace detail

// A text for FindStop with the end of the positions from which it holds a whole block of
// sixteen bytes: a scan that searches at each change of state works that out once.
class SearchText {
 public:
  explicit SearchText(std::string_view text)
      : text_(text), blocks_end_(text.size() >= kBlockSize ? text.size() - kBlockSize + 1 : 0) {}

  [[nodiscard]] std::string_view View() const { return text_; }
  // Positions below it start a whole block.
  [[nodiscard]] std::size_t BlocksEnd() const { return blocks_end_; }

  static constexpr std::size_t kBlockSize = 16;

 private:
  std::string_view text_;
  std::size_t blocks_end_;
};

// The first position at or after `i` of `text` that holds one of the `stops` (each a byte or
// UpToSpace), if it is before `end`; otherwise some position at or past `end`. The runs that the
// tokenizer passes over are mostly too short for a call to memchr to pay, and too long to step
// through byte by byte, so this compares a block at a time, inline. Leaving the clamp to `end`
// to the caller lets it fold into the caller's own test for a stop.
template <class... Stops>
[[gnu::always_inline]] inline std::size_t FindStop(const SearchText& text, std::size_t i,
                                                   std::size_t end, Stops... stops) {
#if defined(__SSE2__)
  // Sixteen bytes at a time while the text holds them, even past `end`: the bytes there are
  // the text's own, and reading them lets a short run just before `end` cost one block. A hit
  // at or past `end` stands for none before it.
  static_assert(SearchText::kBlockSize == detail::kBlock);
  if (i < text.BlocksEnd()) {
    // Most runs end in their first block: it is tried before the loop, which then need not
    // be entered by a jump, and its hit is laid out in line. A count of the trailing zeros of a
    // 64-bit word needs no widening.
    std::uint64_t hits = detail::BlockHits(text.View(), i, stops...);
    if (hits != 0) [[likely]] {
      return i + static_cast<std::size_t>(std::countr_zero(hits));
    }
    for (i += detail::kBlock; i < end && i < text.BlocksEnd(); i += detail::kBlock) {
      hits = detail::BlockHits(text.View(), i, stops...);
      if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
    }
    if (i >= end) return i;
  }
#endif
  // Eight bytes at a time within [i, end): the last bytes of the text, or every byte where
  // there is no SSE2.
  const std::string_view bytes = text.View();
  for (; i < end && end - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, sizeof w);
    const std::uint64_t hits = (detail::WordHits(w, stops) | ...);
    if (hits != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(hits)
                                                                 : std::countl_zero(hits);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  while (i < end && !(detail::IsHit(bytes[i], stops) || ...)) ++i;
  return i;
}

// The first position in [i, end) of `text` that holds one of the `stops`, or `end`.
template <class... Stops>
[[gnu::always_inline]] inline std::size_t FindFirstOf(std::string_view text, std::size_t i,
                                                      std::size_t end, Stops... stops) {
  return std::min(FindStop(SearchText(text), i, end, stops...), end);
}

}  // namespace platform::htmltemplate
