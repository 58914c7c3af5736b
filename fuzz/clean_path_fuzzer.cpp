// CleanPath canonicalises: the result is clean by IsCleanPath's rule and by an independent
// check, cleaning it again changes nothing, an input is returned as it is exactly when
// IsCleanPath holds for it, only segments of the input survive, in their order, and the result
// ends in '/' exactly when the input's last segment names a directory ("", "." or "..") or
// nothing is left.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/http/clean_path.hpp"

namespace {

// The segments that name something: neither empty nor "." nor "..".
std::vector<std::string_view> NamedSegments(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    if (!seg.empty() && seg != "." && seg != "..") out.push_back(seg);
    i = end + 1;
  }
  return out;
}

// Whether `sub` can be had from `all` by leaving some segments out.
bool IsSubsequence(const std::vector<std::string_view>& sub,
                   const std::vector<std::string_view>& all) {
  std::size_t j = 0;
  for (std::string_view seg : all) {
    if (j < sub.size() && sub[j] == seg) ++j;
  }
  return j == sub.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::Check;
  using platform::http::CleanPath;
  using platform::http::IsCleanPath;

  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = CleanPath(in);

  Check(out.starts_with('/'), "CleanPath result is not rooted", out);
  Check(out.find("//") == std::string::npos, "CleanPath result holds \"//\"", out);
  // Every segment but a trailing empty one must name something.
  const std::string_view body = std::string_view(out).substr(1);
  for (std::size_t i = 0; i < body.size();) {
    std::size_t end = body.find('/', i);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view seg = body.substr(i, end - i);
    Check(seg != "." && seg != "..", "CleanPath result holds a dot segment", out);
    i = end + 1;
  }
  Check(IsCleanPath(out), "IsCleanPath rejects what CleanPath returns", out);
  Check(CleanPath(out) == out, "CleanPath is not idempotent", out);
  // Clean exactly when cleaning leaves it as it is.
  if (IsCleanPath(in)) Check(out == in, "CleanPath changes a path IsCleanPath accepts", in);
  if (out == in) Check(IsCleanPath(in), "IsCleanPath rejects a path CleanPath leaves as it is", in);

  Check(IsSubsequence(NamedSegments(out), NamedSegments(in)),
        "CleanPath result holds a segment the input lacks in that order", out);
  // The last segment names a directory when it is empty, "." or "..".
  const std::string_view last = in.substr(in.rfind('/') + 1);
  const bool directory = last.empty() || last == "." || last == "..";
  Check(out.ends_with('/') == (directory || out == "/"),
        directory ? "CleanPath drops the trailing '/' of a directory"
                  : "CleanPath adds a trailing '/' to a file",
        out);
  return 0;
}
