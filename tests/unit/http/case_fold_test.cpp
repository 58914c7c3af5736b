#include "platform/http/wire/case_fold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

namespace platform::http {
namespace {

// The names compared a word at a time must match exactly what a byte-by-byte case-insensitive
// comparison matches: every byte at every place of each name, and names a byte too short or
// too long.
template <LowerCaseName kName>
void AgreesWithByteComparison(std::string_view name) {
  SCOPED_TRACE(name);
  const std::string upper = [&] {
    std::string s(name);
    for (char& c : s) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
    return s;
  }();
  for (const std::string& s : {std::string(name), upper}) {
    EXPECT_TRUE(EqualsFolded<kName>(s));
    EXPECT_FALSE(EqualsFolded<kName>(s.substr(1)));
    EXPECT_FALSE(EqualsFolded<kName>(s + "x"));
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        std::string changed = s;
        changed[i] = static_cast<char>(byte);
        ASSERT_EQ(EqualsFolded<kName>(changed), boost::beast::iequals(changed, name))
            << "byte " << byte << " at " << i;
      }
    }
  }
}

TEST(EqualsFolded, MatchesWhatAByteByByteComparisonMatches) {
  AgreesWithByteComparison<"host">("host");
  AgreesWithByteComparison<"close">("close");
  AgreesWithByteComparison<"expect">("expect");
  AgreesWithByteComparison<"chunked">("chunked");
  AgreesWithByteComparison<"keep-alive">("keep-alive");
  AgreesWithByteComparison<"connection">("connection");
  AgreesWithByteComparison<"100-continue">("100-continue");
  AgreesWithByteComparison<"content-length">("content-length");
  AgreesWithByteComparison<"transfer-encoding">("transfer-encoding");
}

}  // namespace
}  // namespace platform::http
