#include "platform/http/wire/request_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "tests/unit/http/random_strings.hpp"

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

// Plain targets take a shortcut past the URL parser; every target must come out as the parser
// alone would have it.
TEST(RequestTarget, OriginFormsMatchTheUrlParser) {
  std::vector<std::string> targets = {
      "/",        "/check",        "/a/b/",          "//x",    "/a?b=c&d", "/?",     "/a??",
      "/a?b/c?d", "/~user/.x_y-z", "/!$&'()*+,;=:@", "/a%20b", "/%2F",     "/a?%41", "/a#b",
      "/a b",     "/a\"b",         "/a?b#c",         "/a[b]",  "/%",       "/%zz",   "/a?%",
      "/\x7f",    "/\x80",
  };
  // Random targets from the characters that decide the shortcut.
  for (auto& t : RandomStrings("/", "/?#%[] \"aZ09-._~!$&'()*+,;=:@\x7f\x80", 8, 20000)) {
    targets.push_back(std::move(t));
  }

  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    std::pmr::string decoded;
    const auto got = ParseRequestTarget(t, bhttp::verb::get, decoded);
    const auto want = boost::urls::parse_origin_form(t);
    ASSERT_EQ(got.has_value(), want.has_value() && want->path().find('\0') == std::string::npos);
    if (!got) continue;
    EXPECT_EQ(got->path, want->path());
    EXPECT_EQ(got->query, want->encoded_query());
  }
}

// RFC 9110 section 4.2.4: userinfo is refused in an http URI, as it is in Host.
TEST(RequestTarget, AbsoluteFormsNeedAnHttpHostWithoutUserinfo) {
  struct Case {
    std::string_view target;
    bhttp::status refusal;  // unknown when it is served
    std::string_view path;
  } cases[] = {
      {"http://x/check", bhttp::status::unknown, "/check"},
      {"HTTP://X", bhttp::status::unknown, "/"},
      {"http://x/a%2Fb?q", bhttp::status::unknown, "/a/b"},
      {"http://user@x/check", bhttp::status::bad_request, ""},
      {"http://user:pw@x/check", bhttp::status::bad_request, ""},
      {"http://@x/check", bhttp::status::bad_request, ""},
      {"http:///check", bhttp::status::bad_request, ""},
      {"ftp://x/check", bhttp::status::bad_request, ""},
      {"https://x/check", bhttp::status::misdirected_request, ""},
  };
  for (auto [target, refusal, path] : cases) {
    SCOPED_TRACE(target);
    std::pmr::string decoded;
    const auto got = ParseRequestTarget(target, bhttp::verb::get, decoded);
    if (refusal == bhttp::status::unknown) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->answerer, Answerer::kHandler);
      EXPECT_EQ(got->path, path);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), refusal);
    }
  }
}

// RFC 9112 section 3.2: the authority form is CONNECT's alone and the asterisk form OPTIONS's
// alone; the form settles who answers.
TEST(RequestTarget, TheFormSettlesWhoAnswers) {
  struct Case {
    bhttp::verb method;
    std::string_view target;
    bhttp::status refusal;  // unknown when it is answered
    Answerer answerer;
  } cases[] = {
      {bhttp::verb::connect, "x:80", bhttp::status::unknown, Answerer::kTunnel},
      {bhttp::verb::connect, "/", bhttp::status::bad_request, {}},
      {bhttp::verb::connect, "x:80/y", bhttp::status::bad_request, {}},
      {bhttp::verb::get, "x:80", bhttp::status::bad_request, {}},
      {bhttp::verb::options, "*", bhttp::status::unknown, Answerer::kServer},
      {bhttp::verb::get, "*", bhttp::status::bad_request, {}},
      {bhttp::verb::options, "/", bhttp::status::unknown, Answerer::kHandler},
      {bhttp::verb::options, "http://x", bhttp::status::unknown, Answerer::kHandler},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(k.method)) + " " + std::string(k.target));
    std::pmr::string decoded;
    const auto got = ParseRequestTarget(k.target, k.method, decoded);
    ASSERT_EQ(got ? bhttp::status::unknown : got.error(), k.refusal);
    if (got) {
      EXPECT_EQ(got->answerer, k.answerer);
    }
  }
}

}  // namespace
}  // namespace platform::http
