#pragma once

#include <cstddef>
#include <string_view>

namespace platform::htmltemplate {

template <class W>
concept Writer = requires(W& w, std::string_view s) { w.Write(s); };

// Writes `s` into `w` escaped for HTML element text and quoted attribute values: NUL becomes
// U+FFFD, and " & ' + < > become character references. Runs of other bytes go out unchanged
// as views into `s`, so nothing is allocated.
template <Writer W>
void WriteEscaped(W& w, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '\0': rep = "\xEF\xBF\xBD"; break;
      case '"': rep = "&#34;"; break;
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '+': rep = "&#43;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      default: continue;
    }
    if (run < i) w.Write(s.substr(run, i - run));
    w.Write(rep);
    run = i + 1;
  }
  if (run < s.size()) w.Write(s.substr(run));
}

}  // namespace platform::htmltemplate
