/*
 * Examines raw request bytes by searching for line ends and spaces, and keeps no state between
 * calls. Two helpers cut the version word out of a whole request line and test its shape; both the
 * version rewrite and the choice of refusal status rest on them. Only the rewrite changes bytes.
 */
#include "platform/http/request_head.hpp"

#include <algorithm>

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The version of a whole request line of three words, each after a single space
// (RFC 9112 section 3).
std::optional<std::string_view> VersionWord(std::string_view unread) {
  const auto eol = unread.find("\r\n");
  if (eol == std::string_view::npos) return {};
  const std::string_view line = unread.substr(0, eol);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // With a single space, as in "GET /", the search past it finds nothing, so there is no version
  // word.
  if (first == 0 || first == std::string_view::npos || last == first + 1 ||
      line.find(' ', first + 1) != last || last + 1 == line.size()) {
    return {};
  }
  return line.substr(last + 1);
}

// "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3).
bool IsVersion(std::string_view v) {
  return v.size() == 8 && v.starts_with("HTTP/") && IsDigit(v[5]) && v[6] == '.' && IsDigit(v[7]);
}

}  // namespace

std::size_t LeadingEmptyLines(std::string_view unread) {
  const auto n = unread.find_first_not_of("\r\n");
  return n == std::string_view::npos ? unread.size() : n;
}

bool HasForbiddenLineBreak(std::string_view unread) {
  if (unread.starts_with("\r\n")) return false;  // the head is over
  const auto end = unread.find("\r\n\r\n");
  // Bytes past the empty line belong to a body or a later request and must not be judged here.
  const std::string_view head = end == std::string_view::npos ? unread : unread.substr(0, end + 2);
  if (head.starts_with(' ') || head.starts_with('\t')) return true;
  for (auto i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1)) {
    if (i == 0 || head[i - 1] != '\r') return true;
    if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return true;
  }
  return false;
}

bool LowerMinorVersion(std::span<char> unread) {
  const std::string_view text(unread.data(), unread.size());
  const auto v = VersionWord(text);
  if (!v || !IsVersion(*v) || (*v)[5] != '1' || (*v)[7] <= '1') return false;
  // The word is a view into these same bytes, so the pointer difference is its offset: 6 in "GET /
  // HTTP/1.3", where byte 13 becomes '1'.
  unread[static_cast<std::size_t>(v->data() - text.data()) + 7] = '1';
  return true;
}

bool HasShortVersion(std::string_view unread) {
  const auto eol = unread.find("\r\n");
  if (eol == std::string_view::npos) return false;
  const auto first = unread.find(' ');
  const auto second = first < eol ? unread.find(' ', first + 1) : std::string_view::npos;
  // For "GET / HTTP" the line ends at 10 and the second space is at 5, which leaves 4 bytes of the
  // 8 needed.
  return second < eol && eol - (second + 1) < std::string_view("HTTP/1.1").size();
}

bhttp::status VersionRefusal(std::string_view unread) {
  const auto v = VersionWord(unread);
  return v && IsVersion(*v) ? bhttp::status::http_version_not_supported
                            : bhttp::status::bad_request;
}

}  // namespace platform::http
