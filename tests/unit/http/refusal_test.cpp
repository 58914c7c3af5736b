#include "platform/http/refusal.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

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
  const std::string alphabet = ":@[].%aZ09-_~! ";
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(1, 8);
  for (int i = 0; i < 20000; ++i) {
    std::string h;
    for (std::size_t n = length(rng); n > 0; --n) h += alphabet[pick(rng)];
    hosts.push_back(h);
  }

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
