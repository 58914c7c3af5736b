#pragma once

#include <sys/types.h>

#include <csignal>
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

// A child process with its standard output and error on pipes and standard input on /dev/null.
// The destructor kills (SIGKILL) and reaps a child that is still running, so a failed assertion
// never leaves one behind.
class MorvProcess {
 public:
  // Starts `binary` with exactly `argv` as its argument vector, argv[0] included: an empty `argv`
  // gives the child none at all, not even a name. Every signal is at its default action and
  // unblocked in the child, whatever the test runner was started with.
  [[nodiscard]] static platform::Result<MorvProcess> Start(const std::string& binary,
                                                           const std::vector<std::string>& argv);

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

  // Waits for the child to end, reading its output to the end. Nullopt when the deadline passes
  // first; the child is then still running.
  [[nodiscard]] std::optional<ExitStatus> Wait(Clock::time_point deadline = Deadline());

  // Sends `sig` and waits. A child that outlives the deadline is killed with SIGKILL, which the
  // status then shows.
  ExitStatus Stop(int sig = SIGTERM, Clock::time_point deadline = Deadline());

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
