/*
 * Checks, on literal byte strings, the helpers that look at a request's raw bytes: one finds line
 * breaks a head may not hold, two deal with the version in the request line, one finds versions
 * cut short, and one measures the empty lines in front. Each test walks a table or a few direct
 * calls and shares no state with the others. Many rows hold input that stops partway, since the
 * answer may depend on bytes still to come.
 */
#include "platform/http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

// An empty line ends the search: in "\r\n\r\n a" the first CRLF already closes the head, so the
// later space is body. A CRLF at the very end gives false, yet the same bytes followed by " b"
// give true.
TEST(RequestHead, FindsFoldsAndBareLineFeedsOnlyInTheHead) {
  struct Case {
    std::string_view name, unread;
    // True for a bare LF as well as for a fold.
    bool folded;
  } cases[] = {
      {"plain head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"obsolete fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", true},
      {"fold with a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", true},
      {"whitespace before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", true},
      // What is left once the parser has taken the request line and some fields.
      {"rest of a head that starts folded", " b\r\nHost: x\r\n\r\n", true},
      {"head not yet whole", "GET / HTTP/1.1\r\nX: a\r\n b", true},
      {"line end last, next byte unknown", "GET / HTTP/1.1\r\nX: a\r\n", false},
      {"bare LF ending a field", "GET / HTTP/1.1\nHost: x\r\n\r\n", true},
      {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: x\r\n\n", true},
      {"whitespace in the body", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\r\n a", false},
      {"head over, body left", "\r\n\r\n a", false},
  };
  for (auto [name, unread, folded] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(HasForbiddenLineBreak(unread), folded);
  }
}

TEST(RequestHead, ServesOtherMinorVersionsAsHttp11AndRefusesOthers) {
  struct Case {
    std::string_view in, want;
    // What VersionRefusal gives for `in`. It turns on the line's form, not its digits: even
    // HTTP/1.1 gives http_version_not_supported, while a malformed or unfinished line gives
    // bad_request.
    bhttp::status refusal;
  } cases[] = {
      {"GET / HTTP/1.2\r\n", "GET / HTTP/1.1\r\n", bhttp::status::http_version_not_supported},
      {"GET / HTTP/1.9\r\nX: HTTP/1.5\r\n", "GET / HTTP/1.1\r\nX: HTTP/1.5\r\n",
       bhttp::status::http_version_not_supported},
      {"GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n", bhttp::status::http_version_not_supported},
      {"GET / HTTP/2.0\r\n", "GET / HTTP/2.0\r\n", bhttp::status::http_version_not_supported},
      {"GET / HTTP/1.2", "GET / HTTP/1.2", bhttp::status::bad_request},  // line not whole
      {"GET / HTTP/1.10\r\n", "GET / HTTP/1.10\r\n", bhttp::status::bad_request},
      {"GET /  HTTP/2.0\r\n", "GET /  HTTP/2.0\r\n", bhttp::status::bad_request},
      {"GET  / HTTP/1.2\r\n", "GET  / HTTP/1.2\r\n", bhttp::status::bad_request},
      {"GET / HTTP/1.2 \r\n", "GET / HTTP/1.2 \r\n", bhttp::status::bad_request},
      {"GET / http/1.2\r\n", "GET / http/1.2\r\n", bhttp::status::bad_request},
  };
  for (auto [in, want, refusal] : cases) {
    SCOPED_TRACE(in);
    // LowerMinorVersion edits its argument in place, so it gets a copy and `in` keeps the bytes as
    // sent for VersionRefusal.
    std::string line(in);
    // The return value tells whether the line was changed.
    EXPECT_EQ(LowerMinorVersion(line), in != want);
    EXPECT_EQ(line, want);
    EXPECT_EQ(VersionRefusal(in), refusal);
  }
}

// Only spaces within the first line count, and the line must have ended: "HTTP/1" is short once
// its CRLF is there, but "HTTP" without one is not yet judged.
TEST(RequestHead, FindsWholeRequestLinesTooShortForAVersion) {
  struct Case {
    std::string_view unread;
    bool short_version;
  } cases[] = {
      {"GET / \r\n\r\n", true},       {"GET / HTTP/1\r\n", true},
      {"GET / HTTP/1.1\r\n", false},  {"GET / HTTP/1.1\r\nX: a b c\r\n", false},
      {"GET / HTTP", false},           // not whole yet
      {"GET /\r\nX: a b\r\n", false},  // no second space on the line: the parser refuses it
  };
  for (auto [unread, short_version] : cases) {
    SCOPED_TRACE(unread);
    EXPECT_EQ(HasShortVersion(unread), short_version);
  }
}

TEST(RequestHead, CountsEmptyLinesBeforeTheRequest) {
  // The result is in bytes, not lines: two CRLFs make 4, and a lone LF makes 1.
  EXPECT_EQ(LeadingEmptyLines("\r\n\r\nGET"), 4U);
  EXPECT_EQ(LeadingEmptyLines("\nGET"), 1U);
  EXPECT_EQ(LeadingEmptyLines("GET"), 0U);
  EXPECT_EQ(LeadingEmptyLines("\r\n"), 2U);
}

}  // namespace
}  // namespace platform::http
