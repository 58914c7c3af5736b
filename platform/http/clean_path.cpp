#include "platform/http/clean_path.hpp"

#include <vector>

namespace platform::http {

bool IsCleanPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  // Each segment starts after a '/'; the last one may be empty (a trailing slash).
  for (std::size_t i = 1; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    if (seg == "." || seg == ".." || (seg.empty() && end != p.size())) return false;
    i = end + 1;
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
