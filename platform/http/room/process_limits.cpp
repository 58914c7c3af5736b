#include "platform/http/room/process_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// A limit file's number; none for "max", a missing file or anything else.
std::optional<std::size_t> ReadLimit(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The lowest limit set in `file` of the cgroup at `dir` under `root` and of each cgroup above
// it. Inside a cgroup namespace the path may lead nowhere, and the root's file is the one seen.
std::optional<std::size_t> LowestLimit(std::string_view root, std::string dir,
                                       std::string_view file) {
  std::optional<std::size_t> lowest;
  for (;;) {
    if (auto n = ReadLimit(std::string(root) + dir + "/" + std::string(file))) {
      lowest = std::min(lowest.value_or(*n), *n);
    }
    if (dir.empty() || dir == "/") break;
    dir.resize(dir.rfind('/'));
  }
  return lowest;
}

// The memory cgroup's limit, from the process's own line in /proc/self/cgroup: "0::/path" for
// v2, "N:...memory...:/path" for v1.
std::optional<std::size_t> CgroupLimit() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      if (auto n = LowestLimit(kCgroupRoot, path, "memory.max")) return n;
    } else if (controllers.find("memory") != std::string_view::npos) {
      if (auto n =
              LowestLimit(std::string(kCgroupRoot) + "/memory", path, "memory.limit_in_bytes")) {
        return n;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &files);
}

std::size_t MemoryForConnections() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t physical =
      pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                            : std::numeric_limits<std::size_t>::max();
  // v1 says "no limit" with a number near the largest; physical memory bounds it then.
  if (const auto limit = CgroupLimit(); limit && *limit < physical) return *limit / 2;
  return physical / 4;
}

}  // namespace platform::http
