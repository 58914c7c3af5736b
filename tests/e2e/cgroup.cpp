/*
 * Creates a directory for a new cgroup below the one this process runs in, writes limits into its
 * control files, and empties and removes it on destruction. Make finds the parent directory,
 * through /proc/self/cgroup alone under the unified hierarchy and through the mount table as well
 * under v1. It records which kind it found, and LimitMemory picks its file names by that. Setup
 * and limit failures come back as results carrying the path or controller concerned, while the
 * destructor reports nothing.
 */
#include "tests/e2e/cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace tests::e2e {
namespace {

// With `err` zero no system call failed: the text stands alone and the code is EINVAL.
platform::Error Failure(std::string text, int err = 0) {
  if (err != 0) text += std::string(": ") + std::strerror(err);
  return {boost::system::error_code(err != 0 ? err : EINVAL, boost::system::system_category()),
          std::move(text)};
}

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct". In "cpu,memory" the items tried
// are [0, 3) and [4, 10); the last one ends at the end of the list.
bool ListHas(std::string_view list, std::string_view item, char sep) {
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find(sep, at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == item) return true;
    at = end + 1;
  }
  return false;
}

// This process's own cgroup in the hierarchy whose /proc/self/cgroup entry has `controllers`
// as given ("" for the unified one), or none.
std::optional<std::string> OwnPath(std::string_view controller, bool unified) {
  // "4:memory:/a/b" has its colons at 1 and 8, giving controllers "memory" and path "/a/b". The
  // unified entry, "0::/a/b", names no controllers, so `controller` plays no part in finding it.
  for (const auto& line : Lines("/proc/self/cgroup")) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    if (unified ? controllers.empty() && line.starts_with("0:")
                : ListHas(controllers, controller, ',')) {
      return line.substr(second + 1);
    }
  }
  return std::nullopt;
}

// Where the v1 hierarchy of `controller` is mounted, and the cgroup that is its root there.
std::optional<std::pair<std::string, std::string>> V1Mount(std::string_view controller) {
  for (const auto& line : Lines("/proc/self/mountinfo")) {
    // The number of optional fields before " - " varies, so the type, source and options are read
    // from behind it rather than by position.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type != "cgroup" || !ListHas(options, controller, ',')) continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, device, root, point;
    head >> id >> parent >> device >> root >> point;
    return std::pair{point, root};
  }
  return std::nullopt;
}

platform::Result<void> WriteControl(const std::string& dir, std::string_view file,
                                    std::string_view value) {
  const std::string path = dir + "/" + std::string(file);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Failure("open " + path, errno);
  const ssize_t n = ::write(fd, value.data(), value.size());
  // Saved first because close may change errno.
  const int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(value.size())) {
    return Failure("write " + std::string(value) + " to " + path, n < 0 ? err : EIO);
  }
  return {};
}

// The pid keeps processes running at once apart, the counter the cgroups of one process.
std::string UniqueName() {
  static std::atomic<int> made{0};
  return "morv-drill-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
}

}  // namespace

platform::Result<ScratchCgroup> ScratchCgroup::Make(std::string_view controller) {
  std::string parent;
  bool unified = false;
  const std::string want(controller);
  if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
    auto own = OwnPath(controller, true);
    if (!own) return Failure("no unified cgroup in /proc/self/cgroup");
    parent = "/sys/fs/cgroup" + *own;
    const auto available = Lines(parent + "/cgroup.controllers");
    if (available.empty() || !ListHas(available.front(), want, ' ')) {
      return Failure("the " + want + " controller is not available in " + parent);
    }
    // A child gets a controller's files only when its parent enables it here. The destructor does
    // not undo this.
    const auto enabled = Lines(parent + "/cgroup.subtree_control");
    if (enabled.empty() || !ListHas(enabled.front(), want, ' ')) {
      // Refused while the parent holds processes itself, as the harness's cgroup often does.
      if (auto on = WriteControl(parent, "cgroup.subtree_control", "+" + want); !on) {
        return on.error();
      }
    }
    unified = true;
  } else {
    auto mount = V1Mount(controller);
    if (!mount) return Failure("no cgroup hierarchy has the " + want + " controller");
    auto own = OwnPath(controller, false);
    if (!own) return Failure("no " + want + " cgroup in /proc/self/cgroup");
    const auto& [point, root] = *mount;
    // The mount may show only a subtree. With root "/box", own path "/box/job" and mount point
    // "/m", the parent is "/m/job".
    if (root == "/") {
      parent = point + *own;
    } else if (own->starts_with(root)) {
      parent = point + own->substr(root.size());
    } else {
      return Failure("the " + want + " cgroup " + *own + " is not under its mount at " + point);
    }
  }
  std::string dir = parent + "/" + UniqueName();
  if (::mkdir(dir.c_str(), 0755) != 0) return Failure("mkdir " + dir, errno);
  // Built only once mkdir has succeeded, so the destructor never removes a directory that was
  // already there.
  return ScratchCgroup(std::move(dir), unified);
}

// The source is left with an empty path, which its destructor takes as nothing to remove.
ScratchCgroup::ScratchCgroup(ScratchCgroup&& o) noexcept
    : dir_(std::exchange(o.dir_, std::string())), unified_(o.unified_) {}

ScratchCgroup::~ScratchCgroup() {
  if (dir_.empty()) return;
  for (const auto& pid : Lines(Procs())) ::kill(std::stoi(pid), SIGKILL);
  // A killed process leaves once its parent has reaped it.
  for (int tries = 0; ::rmdir(dir_.c_str()) != 0 && errno == EBUSY && tries < 500; ++tries) {
    // At most 500 waits, about five seconds; any error but EBUSY ends the loop at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

platform::Result<void> ScratchCgroup::Write(std::string_view file, std::string_view value) const {
  return WriteControl(dir_, file, value);
}

platform::Result<void> ScratchCgroup::LimitMemory(std::size_t bytes) const {
  const std::string value = std::to_string(bytes);
  if (unified_) {
    if (auto set = Write("memory.max", value); !set) return set;
    // Without swap the limit is the whole story; where there is swap, none of it.
    if (std::filesystem::exists(dir_ + "/memory.swap.max")) return Write("memory.swap.max", "0");
    return {};
  }
  // This limit goes first because v1 refuses a memory-plus-swap limit below the memory limit. With
  // both at the same value, swap adds nothing to the total.
  if (auto set = Write("memory.limit_in_bytes", value); !set) return set;
  if (std::filesystem::exists(dir_ + "/memory.memsw.limit_in_bytes")) {
    return Write("memory.memsw.limit_in_bytes", value);
  }
  return {};
}

// The file has this name in both hierarchies, so `unified_` is not consulted.
platform::Result<void> ScratchCgroup::LimitTasks(std::size_t n) const {
  return Write("pids.max", std::to_string(n));
}

}  // namespace tests::e2e
