#include "platform/http/wire/field_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::http {
namespace {

using namespace std::string_view_literals;

// The elements read from `value`, each as "name", "name=value" and "[parameters]" after it,
// separated by "|", then "!" when the list broke the grammar.
std::string Read(std::string_view value) {
  FieldList list(value);
  std::string got;
  while (const auto e = list.Next()) {
    if (!got.empty()) got += '|';
    got.append(e->name);
    if (e->value) got.append("=").append(*e->value);
    if (!e->parameters.empty()) got.append("[").append(e->parameters).append("]");
  }
  return list.malformed() ? got + "!" : got;
}

TEST(FieldList, ReadsWellFormedLists) {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"chunked", "chunked"},
      {"gzip, chunked", "gzip|chunked"},
      {"a ,\tb , c", "a|b|c"},
      {"  a  ", "a"},
      // Empty elements are skipped (RFC 9110 section 5.6.1).
      {",", ""},
      {"chunked,", "chunked"},
      {", chunked", "chunked"},
      {"a, ,, \t,b", "a|b"},
      {"!#$%&'*+-.^_`|~09AZaz", "!#$%&'*+-.^_`|~09AZaz"},
      // Parameters, with BWS around their "=".
      {"gzip;q=1", "gzip[;q=1]"},
      {"gzip ; q = 1 ;\tr=2, chunked", "gzip[; q = 1 ;\tr=2]|chunked"},
      {"a;q=\"x, y; z\", b", "a[;q=\"x, y; z\"]|b"},
      {"a;q=\"\"", "a[;q=\"\"]"},
      // quoted-pairs, the backslash and the quote among them.
      {R"(a;q="\"\\\x")", R"(a[;q="\"\\\x"])"},
      {"a;q=\"caf\xc3\xa9\"", "a[;q=\"caf\xc3\xa9\"]"},
      // An element's own value.
      {"100-continue, foo=bar", "100-continue|foo=bar"},
      {"foo=\"a,b\";p=1, c", "foo=\"a,b\"[;p=1]|c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Read(c.value), c.want);
  }
}

// Reading stops at the first byte that breaks the grammar, after the elements before it.
TEST(FieldList, StopsWhereAListBreaksTheGrammar) {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"chunked x", "!"},
      {"gzip, chunked x", "gzip!"},
      {"chunked, @", "chunked!"},
      {"@", "!"},
      {"a/b", "!"},
      {"chunked \"x\"", "!"},
      {"\"chunked\"", "!"},
      {"chunked ;", "!"},
      {"chunked;", "!"},
      {"a;;q=1", "!"},
      {"a;=1", "!"},
      {"a;q", "!"},
      {"a;q=", "!"},
      {"a;q=1 x", "!"},
      {"a;q=1;", "!"},
      {"a;q=@", "!"},
      {"a;q=\"x", "!"},
      {R"(a;q="x\")", "!"},
      {"a;q=\"x\"y", "!"},
      {"a;q=\"x\x01\"", "!"},
      // An element's own value has no whitespace around its "=".
      {"a=", "!"},
      {"a =b", "!"},
      {"a= b", "!"},
      {"a=b=c", "!"},
      {"=b", "!"},
      {"a\0b"sv, "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Read(c.value), c.want);
  }
}

}  // namespace
}  // namespace platform::http
