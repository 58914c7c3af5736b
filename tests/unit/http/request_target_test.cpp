#include "platform/http/request_target.hpp"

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
    const auto got = ParseRequestTarget(t, bhttp::verb::get);
    const auto want = boost::urls::parse_origin_form(t);
    ASSERT_EQ(got.has_value(), want.has_value() && want->path().find('\0') == std::string::npos);
    if (!got) continue;
    EXPECT_EQ(got->path, want->path());
    EXPECT_EQ(got->query, want->encoded_query());
  }
}

}  // namespace
}  // namespace platform::http
