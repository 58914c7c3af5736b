#pragma once

#include <cstddef>
#include <string_view>

namespace platform::htmltemplate {

template <class W>
concept Writer = requires(W& w, std::string_view s) {
  w.Write(s);
};

namespace detail {

// What the escaper writes for `c`, or empty when `c` is copied.
constexpr std::string_view Replacement(char c) {
  switch (c) {
    case '\0':
      return "\xEF\xBF\xBD";
    case '"':
      return "&#34;";
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

}  // namespace detail

// Writes `s` into `w` escaped for HTML element text and quoted attribute values: NUL becomes
// U+FFFD, and " & ' + < > become character references. Runs of other bytes go out unchanged
// as views into `s`, so nothing is allocated.
template <Writer W>
void WriteEscaped(W& w, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view rep = detail::Replacement(s[i]);
    if (rep.empty()) continue;
    if (run < i) w.Write(s.substr(run, i - run));
    w.Write(rep);
    run = i + 1;
  }
  if (run < s.size()) w.Write(s.substr(run));
}

}  // namespace platform::htmltemplate
