#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// Whether the decoded path `p` is already in the form CleanPath gives: rooted, with no "." or
// ".." segment and no empty segment ("//"). Allocates nothing, so the common case costs a scan.
[[nodiscard]] bool IsCleanPath(std::string_view p);

// Returns the canonical form of the decoded path `p`: rooted, with "." and ".." segments
// resolved as RFC 3986 section 5.2.4 does (".." at the root stays at the root; "/a/b/.." is
// "/a/") and runs of '/' collapsed; a trailing '/' is kept. "" becomes "/".
[[nodiscard]] std::string CleanPath(std::string_view p);

}  // namespace platform::http
