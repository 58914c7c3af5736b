// FileSet::Glob, which ParseFS picks its files with: a pattern without wildcards is compared
// directly, any other goes to fnmatch, and both must give what fnmatch gives.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/embed/file_set.hpp"

namespace platform::embed {
namespace {

using namespace std::string_view_literals;

TEST(Glob, MatchesAsFnmatchWithPathnameDoes) {
  // Longer than what is copied on the stack for fnmatch.
  static const std::string kLong = std::string(300, 'x') + ".html";
  const File files[] = {
      {"a.html", ""},     {"b.html", ""},   {"ab.html", ""},
      {"sub/a.html", ""}, {"[a].html", ""}, {kLong, ""},
  };
  const FileSet fs(files);
  struct Case {
    std::string_view pattern;
    std::vector<std::string_view> want;
  } cases[] = {
      {"a.html", {"a.html"}},
      {"sub/a.html", {"sub/a.html"}},
      {"c.html", {}},
      {"a.htm", {}},
      {"", {}},
      {"*.html", {"a.html", "b.html", "ab.html", "[a].html", kLong}},
      {"?.html", {"a.html", "b.html"}},
      {"*/*", {"sub/a.html"}},
      {"[a].html", {"a.html"}},
      {"\\[a].html", {"[a].html"}},
      {"a\\.html", {"a.html"}},
      {kLong, {kLong}},
      // fnmatch reads the pattern as a C string, up to its first NUL.
      {"a.html\0junk"sv, {"a.html"}},
  };
  for (const auto& [pattern, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(pattern)));
    std::vector<std::string_view> got;
    for (const File& f : fs.Glob(pattern)) {
      EXPECT_EQ(f.data, fs.ReadFile(f.name).value()) << f.name;
      got.push_back(f.name);
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace platform::embed
