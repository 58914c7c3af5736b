#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "tests/e2e/deadline.hpp"
#include "tests/e2e/unique_fd.hpp"

namespace tests::e2e {

inline constexpr std::string_view kStartupLine = "morv: starting server at http://127.0.0.1:8080\n";

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

enum class Stream { kStdout, kStderr };

// Where the child's standard output or error goes.
enum class Sink {
  kPipe,    // a pipe that the harness reads: Stdout(), Stderr()
  kClosed,  // nowhere: the descriptor is closed in the child
  kHungUp,  // a pipe whose read end is already closed, so that every write fails with EPIPE
};

struct StartOptions {
  StartOptions() = default;
  StartOptions(Sink o, Sink e) : out(o), err(e) {}

  Sink out = Sink::kPipe;
  Sink err = Sink::kPipe;
  // NAME=VALUE entries put in the child's environment beside the harness's own.
  std::vector<std::string> env;
  // The CPUs the child may run on; empty leaves it the harness's.
  std::vector<unsigned> cpus;
  // A cgroup.procs file that the child joins before the program starts, so that all the
  // program does is counted in that cgroup. The child is then a shell that writes its id there
  // and execs the program; argv must name it (argv[0]).
  std::string cgroup_procs;
};

// A child process with its standard input on /dev/null, its standard output and error on pipes
// or where StartOptions puts them, and no other descriptor.
// The destructor kills (SIGKILL) and reaps a child that is still running, so a failed assertion
// never leaves one behind.
class MorvProcess {
 public:
  // Starts `binary` with exactly `argv` as its argument vector, argv[0] included: an empty `argv`
  // gives the child none at all, not even a name. Every signal is at its default action and
  // unblocked in the child, whatever the test runner was started with.
  [[nodiscard]] static platform::Result<MorvProcess> Start(const std::string& binary,
                                                           const std::vector<std::string>& argv,
                                                           const StartOptions& options = {});

  MorvProcess(MorvProcess&& o) noexcept;
  MorvProcess& operator=(MorvProcess&&) = delete;
  MorvProcess(const MorvProcess&) = delete;
  MorvProcess& operator=(const MorvProcess&) = delete;
  ~MorvProcess();

  // Reads the child's output until stream `s` holds `text`. False when the deadline passes or
  // both pipes close first.
  [[nodiscard]] bool WaitForOutput(Stream s, std::string_view text,
                                   Clock::time_point deadline = Deadline());
  [[nodiscard]] bool WaitForStartup(Clock::time_point deadline = Deadline()) {
    return WaitForOutput(Stream::kStdout, kStartupLine, deadline);
  }
  // Reads the child's output until stream `s` holds at least `n` newlines; false as above.
  [[nodiscard]] bool WaitForLines(Stream s, std::size_t n, Clock::time_point deadline = Deadline());

  // Waits for the child to end, reading its output to the end. Nullopt when the deadline passes
  // first; the child is then still running.
  [[nodiscard]] std::optional<ExitStatus> Wait(Clock::time_point deadline = Deadline());

  // Sends `sig` and waits. A child that outlives the deadline is killed with SIGKILL, which the
  // status then shows.
  ExitStatus Stop(int sig = SIGTERM, Clock::time_point deadline = Deadline());

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // The CPU time, user and system, that the child has used so far; nullopt once it is reaped.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> CpuTime() const;

  // How many descriptors the child holds open; nullopt once it is reaped.
  [[nodiscard]] std::optional<std::size_t> OpenFiles() const;

  // The child's resident size in bytes; nullopt once it is reaped.
  [[nodiscard]] std::optional<std::size_t> ResidentBytes() const;

  // The size of the child's address space in bytes, what RLIMIT_AS bounds; nullopt once it is
  // reaped.
  [[nodiscard]] std::optional<std::size_t> AddressSpaceBytes() const;

  // The CPUs that each of the child's threads may run on, as the kernel lists them ("3",
  // "0-2,5"); none once it is reaped.
  [[nodiscard]] std::vector<std::string> ThreadCpus() const;

  // The output read so far; all of it once Wait or Stop has returned.
  [[nodiscard]] const std::string& Stdout() const { return stdout_; }
  [[nodiscard]] const std::string& Stderr() const { return stderr_; }

 private:
  MorvProcess(pid_t pid, UniqueFd out, UniqueFd err);

  // Waits until `deadline` for a pipe to become readable and reads what both hold. False once
  // both pipes are at their end.
  bool Pump(Clock::time_point deadline);

  pid_t pid_;
  UniqueFd out_;
  UniqueFd err_;
  std::string stdout_;
  std::string stderr_;
  std::optional<ExitStatus> exit_;
};

}  // namespace tests::e2e
