#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// `count` strings, each `prefix` and then up to `max_length` characters drawn from `alphabet`;
// the same on every run.
inline std::vector<std::string> RandomStrings(std::string_view prefix, std::string_view alphabet,
                                              std::size_t max_length, int count) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, max_length);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s(prefix);
    for (std::size_t n = length(rng); n > 0; --n) s += alphabet[pick(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace platform::http
