#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// Returns the canonical form of the decoded path `p`: rooted, with "." and ".." segments
// resolved (".." at the root stays at the root) and runs of '/' collapsed; a trailing '/' is
// kept. "" becomes "/".
[[nodiscard]] std::string CleanPath(std::string_view p);

}  // namespace platform::http
