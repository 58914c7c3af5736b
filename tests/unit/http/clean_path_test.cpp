/*
 * Holds CleanPath to a table of paths and their resolved forms, and IsCleanPath to agreeing that a
 * path is clean exactly when CleanPath leaves it unchanged.
 */
#include "platform/http/clean_path.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::http
