#include "platform/http/clean_path.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::http {

namespace {

// The top bit of each byte of `w` that follows a '/' and is '/' or '.', as every segment that a
// clean path may not hold begins, as the bytes lie in memory (little-endian: the byte after
// another is 8 bits above it); and perhaps of other bytes when there is one: a bit is never
// missing and rarely extra.
std::uint64_t SlashOrDotAfterSlash(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  // The top bit of each zero byte of `v`, and perhaps of a byte above a zero one, which a
  // borrow reaches.
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & (kOnes * 0x80); };
  const std::uint64_t slash = zero_bytes(w ^ (kOnes * '/'));
  // '.' and '/' differ in the lowest bit alone.
  const std::uint64_t slash_or_dot = zero_bytes((w | kOnes) ^ (kOnes * '/'));
  return (slash << 8) & slash_or_dot;
}

// Whether no '/' of `p`, of at least four bytes, is followed by '/' or '.': read eight bytes at
// a time, in words that overlap so that each pair of bytes lies within one of them.
bool HasNoSlashBeforeSlashOrDot(std::string_view p) {
  const auto word = [&]<typename Word>(Word w, std::size_t at) {
    std::memcpy(&w, p.data() + at, sizeof(Word));
    return w;
  };
  if (p.size() < 8) {
    // The first four bytes and the last four side by side: the byte at the seam follows no byte
    // of the path's.
    const std::uint64_t w =
        word(std::uint32_t{}, 0) | std::uint64_t{word(std::uint32_t{}, p.size() - 4)} << 32;
    return (SlashOrDotAfterSlash(w) & ~(std::uint64_t{0x80} << 32)) == 0;
  }
  for (std::size_t at = 0; at + 8 < p.size(); at += 7) {
    if (SlashOrDotAfterSlash(word(std::uint64_t{}, at)) != 0) return false;
  }
  return SlashOrDotAfterSlash(word(std::uint64_t{}, p.size() - 8)) == 0;
}

}  // namespace

bool IsCleanPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  // Only a '/' followed by '/' or '.' can begin a segment that makes a path unclean: a path
  // without one is clean, which words of it show at once.
  if constexpr (std::endian::native == std::endian::little) {
    if (p.size() >= 4 && HasNoSlashBeforeSlashOrDot(p)) return true;
  }
  // The segment after each '/' but the last byte may be neither empty, "." nor ".."; one after
  // a last '/' is empty, a trailing slash.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view rest = p.substr(i + 1);
    if (rest[0] == '/') return false;
    if (rest[0] == '.') {
      const std::size_t dots = rest.size() > 1 && rest[1] == '.' ? 2 : 1;
      if (rest.size() == dots || rest[dots] == '/') return false;
    }
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> segments;
  // A last segment of "." or ".." names a directory, so its result ends in '/' (RFC 3986
  // section 5.2.4), as does a path that already ends in one.
  bool directory = false;
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    directory = seg.empty() || seg == "." || seg == "..";
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }

  std::string out;
  out.reserve(p.size() + 1);
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty() || directory) out += '/';
  return out;
}

}  // namespace platform::http
