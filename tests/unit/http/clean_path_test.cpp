#include "platform/http/clean_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/http/random_strings.hpp"

namespace platform::http {
namespace {

TEST(CleanPath, ResolvesDotSegmentsAndDoubleSlashes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/check", "/check"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/../check", "/check"},
      {"/..", "/"},
      {"/../../c/", "/c/"},
      {"//check", "/check"},
      {"/x//y/", "/x/y/"},
      {"/x/", "/x/"},
      {"/x/.", "/x/"},
      {"/x/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/./", "/"},
      {"/a/b/../../..", "/"},
      {"a/b", "/a/b"},
      {"/.../x", "/.../x"},
      {"/..a/.b", "/..a/.b"},
  };
  for (auto [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
    EXPECT_TRUE(IsCleanPath(CleanPath(in)));
    // "/x/." becomes "/x/", so it must be reported as not clean, while "/.../x" stays as it is and
    // is clean.
    EXPECT_EQ(IsCleanPath(in), in == want);
  }
}

// A path is clean exactly when cleaning leaves it as it is: every string of '/', '.' and a
// letter up to ten bytes, and longer ones at random, whichever way IsCleanPath reads them.
TEST(IsCleanPath, HoldsExactlyForWhatCleaningLeavesAsItIs) {
  std::vector<std::string> paths = {""};
  for (std::size_t begin = 0; paths.back().size() < 10;) {
    const std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  for (auto& p : RandomStrings("/", "/.a", 40, 20000)) paths.push_back(std::move(p));
  for (const std::string& p : paths) {
    ASSERT_EQ(IsCleanPath(p), CleanPath(p) == p) << p;
  }
}

}  // namespace
}  // namespace platform::http
