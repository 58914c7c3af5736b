#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tests::e2e {

// A cgroup of one controller's ("memory", "pids") made for a drill under the harness's own, in
// the unified hierarchy where it has that controller, else in the controller's own (v1). The
// destructor kills what is left in it and removes it; a child in it must be reaped first.
class ScratchCgroup {
 public:
  // Fails with the reason when this system or this user cannot make one.
  [[nodiscard]] static platform::Result<ScratchCgroup> Make(std::string_view controller);

  ScratchCgroup(ScratchCgroup&& o) noexcept;
  ScratchCgroup& operator=(ScratchCgroup&&) = delete;
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;
  ~ScratchCgroup();

  // Caps the memory of what runs in it at `bytes`, swap included where the system counts it.
  [[nodiscard]] platform::Result<void> LimitMemory(std::size_t bytes) const;
  // Caps the processes and threads in it at `n`.
  [[nodiscard]] platform::Result<void> LimitTasks(std::size_t n) const;

  // The file a process joins it through (StartOptions::cgroup_procs).
  [[nodiscard]] std::string Procs() const { return dir_ + "/cgroup.procs"; }
  [[nodiscard]] bool Unified() const { return unified_; }

 private:
  ScratchCgroup(std::string dir, bool unified) : dir_(std::move(dir)), unified_(unified) {}

  [[nodiscard]] platform::Result<void> Write(std::string_view file, std::string_view value) const;

  std::string dir_;
  bool unified_ = false;
};

}  // namespace tests::e2e
