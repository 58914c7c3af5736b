#include "platform/http/wire/head_judge.hpp"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "tests/unit/http/random_strings.hpp"

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

// A head and what it is judged into, which views it, as a request's state holds them.
struct Judged {
  std::string head;
  std::pmr::monotonic_buffer_resource memory;
  std::span<const HeaderField> fields;
  std::pmr::string path;

  [[nodiscard]] std::string_view Get(std::string_view name) const {
    return RequestFields(fields).Get(name);
  }
};

// Judges `head` as a connection does: scanned whole, then parsed. The head is judged where it
// stands and must come out unchanged.
boost::system::result<CheckedRequest, bhttp::status> Judge(std::string head, Judged& into) {
  into.head = std::move(head);
  HeadScanner scan;
  if (scan.Scan(into.head) != HeadScanner::Verdict::kComplete) return bhttp::status::unknown;
  const std::string before = into.head;
  CheckedRequest request;
  const auto judged = JudgeHead(into.head, scan, &into.memory, into.path, request);
  EXPECT_EQ(into.head, before);
  if (!judged) return judged.error();
  into.fields = request.fields;
  return request;
}

// Plain Host values take a shortcut past the URL parser; every value must be judged as the
// parser alone would judge it: a valid authority without userinfo.
TEST(JudgeHead, HostValuesAreJudgedAsTheUrlParserDoes) {
  std::vector<std::string> hosts = {
      "127.0.0.1:8080", "localhost", "example.com:", "a-b.c_d~e", "[::1]:80", ":80", "a:b",
      "a:80:80",        "user@host", "host:8x",      "a b",       "%41",      "a!b", "300.1.1.1",
      "1.2.3",          "[v1.x]",
  };
  for (auto& h : RandomStrings("", ":@[].%aZ09-_~! ", 8, 20000)) hosts.push_back(std::move(h));
  // Longer ones, of the bytes that plain hosts are made of.
  for (auto& h : RandomStrings("", ":.aZ09-_~", 20, 5000)) hosts.push_back(std::move(h));

  for (const std::string& h : hosts) {
    SCOPED_TRACE(h);
    // As the last field and before another: a value is judged alike whatever follows it.
    for (const std::string after : {"", "X: 0123456789abcdef\r\n"}) {
      Judged state;
      const auto got = Judge("GET / HTTP/1.1\r\nHost: " + h + "\r\n" + after + "\r\n", state);
      // As a field value: without the whitespace around it.
      const std::size_t from = std::min(h.find_first_not_of(' '), h.size());
      const std::string_view value =
          std::string_view(h).substr(from, h.find_last_not_of(' ') + 1 - from);
      const auto authority = boost::urls::parse_authority(value);
      const bool valid = authority && !authority->has_userinfo();
      EXPECT_EQ(got.has_value(), valid);
    }
  }
}

// The common methods are told apart without Beast's search through them all, and every method
// must come out as that search names it, case-sensitive.
TEST(JudgeHead, NamesEachMethodAsBeastDoes) {
  for (const std::string method :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "M-SEARCH", "get", "Head",
        "GETS", "GE", "HEADER", "POS", "POSTS", "X"}) {
    SCOPED_TRACE(method);
    Judged state;
    const auto got = Judge(method + " / HTTP/1.1\r\nHost: a\r\n\r\n", state);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, bhttp::string_to_verb(method));
    EXPECT_EQ(got->method_string, method);
  }
}

// The fields are judged in one walk, so each name must be told apart whatever its case and
// wherever other fields stand between its lines: a field's lines count in the order sent.
TEST(JudgeHead, JudgesFieldsByNameWhereverTheyStand) {
  constexpr auto kOk = bhttp::status::ok;
  struct Case {
    std::string fields;
    bhttp::status status;  // kOk when served
    bool expects_continue = false;
  } cases[] = {
      {"hOsT: a\r\n", kOk},
      {"Host: a\r\nX: 1\r\nHOST: a\r\n", bhttp::status::bad_request},
      {"X-Host: a\r\n", bhttp::status::bad_request},
      {"Host: a\r\ntransfer-encoding: gzip\r\nX: 1\r\nTransfer-Encoding: chunked\r\n",
       bhttp::status::not_implemented},
      {"Host: a\r\nTransfer-Encoding: chunked\r\nX: 1\r\nTransfer-Encoding: gzip\r\n",
       bhttp::status::bad_request},
      {"Host: a\r\nTransfer-Encoding: gzip, chunked\r\nX: 1\r\ncontent-length: 0\r\n",
       bhttp::status::bad_request},
      {"Host: a\r\nTransfer-Encoding:\r\n", bhttp::status::bad_request},
      {"Host: a\r\nEXPECT: 100-continue\r\nContent-Length: 1\r\n", kOk, true},
      {"Host: a\r\nExpect: 100-continue\r\nX: 1\r\nExpect: x\r\n", kOk, true},
      // Its fields are one list, whichever holds 100-continue.
      {"Host: a\r\nExpect: x\r\nX: 1\r\nExpect: 100-continue\r\n", kOk, true},
      {"Host: a\r\nX-Expect: 100-continue\r\n", kOk, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fields);
    Judged state;
    const auto got = Judge("POST / HTTP/1.1\r\n" + k.fields + "\r\n", state);
    ASSERT_EQ(got ? kOk : got.error(), k.status);
    if (got) {
      EXPECT_EQ(got->expects_continue, k.expects_continue);
    }
  }
}

TEST(JudgeHead, ServesHigherMinorVersionsAsHttp11) {
  struct Case {
    std::string head;
    unsigned version;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 10, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 10, true},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 11, true},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", 11, true},
      {"GET / HTTP/1.9\r\nHost: a\r\nX: HTTP/1.5\r\nConnection: close\r\n\r\n", 11, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.head);
    Judged state;
    const auto got = Judge(k.head, state);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->version, k.version);
    EXPECT_EQ(got->keep_alive, k.keep_alive);
    EXPECT_EQ(state.Get("X"), k.head.find("X:") == std::string::npos ? "" : "HTTP/1.5");
  }
}

}  // namespace
}  // namespace platform::http
