#include "platform/http/refusal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "tests/unit/http/random_strings.hpp"

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

// Plain Host values take a shortcut past the URL parser; every value must be judged as the
// parser alone would judge it: a valid authority without userinfo.
TEST(HeadRefusal, HostValuesAreJudgedAsTheUrlParserDoes) {
  std::vector<std::string> hosts = {
      "127.0.0.1:8080", "localhost", "example.com:", "a-b.c_d~e", "[::1]:80", ":80", "a:b",
      "a:80:80",        "user@host", "host:8x",      "a b",       "%41",      "a!b", "300.1.1.1",
      "1.2.3",          "[v1.x]",
  };
  for (auto& h : RandomStrings("", ":@[].%aZ09-_~! ", 8, 20000)) hosts.push_back(std::move(h));

  for (const std::string& h : hosts) {
    SCOPED_TRACE(h);
    bhttp::request_header<Fields> req;
    req.version(11);
    req.target("/");
    req.set(bhttp::field::host, h);
    // As stored: the fields trim surrounding whitespace, as the parser does.
    const auto authority = boost::urls::parse_authority(req[bhttp::field::host]);
    const bool valid = authority && !authority->has_userinfo();
    EXPECT_EQ(HeadRefusal(req).has_value(), !valid);
  }
}

}  // namespace
}  // namespace platform::http
