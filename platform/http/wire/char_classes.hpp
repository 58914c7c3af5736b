#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::http {

// The classes of bytes that the head of a message is made of, one table for reading requests and
// writing responses alike.
enum CharClass : std::uint8_t {
  kToken = 1,       // tchar (RFC 9110 section 5.6.2)
  kTargetChar = 2,  // VCHAR; the URI grammar narrows it once the head is whole
  kValueChar = 4,   // field-vchar, SP or HTAB (RFC 9110 section 5.5)
};

inline constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0x21; c <= 0x7e; ++c) t[c] |= kTargetChar | kValueChar;
  for (std::size_t c = 0x80; c <= 0xff; ++c) t[c] |= kValueChar;  // obs-text
  t[' '] |= kValueChar;
  t['\t'] |= kValueChar;
  for (std::size_t c = '0'; c <= '9'; ++c) t[c] |= kToken;
  for (std::size_t c = 'A'; c <= 'Z'; ++c) t[c] |= kToken;
  for (std::size_t c = 'a'; c <= 'z'; ++c) t[c] |= kToken;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kToken;
  return t;
}();

inline bool Is(char c, CharClass k) {
  return (kCharClasses[static_cast<unsigned char>(c)] & k) != 0;
}

// Whether every byte of `s` is of class `k`.
inline bool AllAre(std::string_view s, CharClass k) {
  for (char c : s) {
    if (!Is(c, k)) return false;
  }
  return true;
}

}  // namespace platform::http
