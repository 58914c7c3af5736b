#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::http {

// A name of at least four lower-case letters, digits and '-', as the field names and list
// elements that the server reads are, with the bit that case sets in each of its letters; made
// at compile time.
template <std::size_t N>
struct LowerCaseName {
  static_assert(N > 4, "compared a word at a time");
  std::array<char, N - 1> bytes{};
  std::array<char, N - 1> case_bits{};

  // NOLINTNEXTLINE(google-explicit-constructor): made from a literal where a name is expected
  consteval LowerCaseName(const char (&name)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      bytes[i] = name[i];
      case_bits[i] = name[i] >= 'a' && name[i] <= 'z' ? 0x20 : 0;
    }
  }
};

// Whether `s` is `kName` whatever the case of its letters, as ASCII folds case, compared a word
// at a time rather than folding each byte: setting the case bit turns an upper-case letter into
// its lower-case one and turns no other byte into a lower-case letter, and a digit or '-' is
// compared as it is.
template <LowerCaseName kName>
bool EqualsFolded(std::string_view s) {
  constexpr std::size_t n = kName.bytes.size();
  if (s.size() != n) return false;
  // The bits of the word at `at` that differ from the name's, case aside.
  const auto differs = [&]<typename Word>(Word /*type*/, std::size_t at) {
    Word got = 0;
    Word want = 0;
    Word case_bits = 0;
    std::memcpy(&got, s.data() + at, sizeof(Word));
    std::memcpy(&want, kName.bytes.data() + at, sizeof(Word));
    std::memcpy(&case_bits, kName.case_bits.data() + at, sizeof(Word));
    return static_cast<Word>((got | case_bits) ^ want);
  };
  if constexpr (n < 8) {
    // Two words that overlap unless the name is four bytes.
    return (differs(std::uint32_t{}, 0) | differs(std::uint32_t{}, n - 4)) == 0;
  } else {
    std::uint64_t any = differs(std::uint64_t{}, n - 8);
    for (std::size_t at = 0; at + 8 < n; at += 8) any |= differs(std::uint64_t{}, at);
    return any == 0;
  }
}

}  // namespace platform::http
