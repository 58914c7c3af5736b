#include "tests/e2e/morv_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/system/error_code.hpp>

namespace tests::e2e {
namespace {

// The value of field `key` in a /proc status file (proc(5)), without the spaces before it.
std::optional<std::string> StatusField(const std::filesystem::path& file, std::string_view key) {
  std::ifstream status(file);
  for (std::string line; std::getline(status, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    }
  }
  return std::nullopt;
}

platform::Error SystemError(std::string_view what, int err) {
  return {boost::system::error_code(err, boost::system::system_category()),
          std::string(what) + ": " + std::strerror(err)};
}

// The read end is non-blocking so that a pump never stalls; the write end, which the child gets,
// stays blocking. Both close on exec, so no other child inherits them.
platform::Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return SystemError("pipe2", errno);
  std::pair<UniqueFd, UniqueFd> p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (::fcntl(p.first.Get(), F_SETFL, O_NONBLOCK) != 0) return SystemError("fcntl", errno);
  return p;
}

// What the child's descriptor for a sink is: the write end of a pipe, or nothing for kClosed;
// `read` is the parent's end for kPipe.
struct SinkEnds {
  UniqueFd read;
  UniqueFd write;
};

platform::Result<SinkEnds> OpenSink(Sink s) {
  if (s == Sink::kClosed) return SinkEnds{};
  auto p = MakePipe();
  if (!p) return p.error();
  SinkEnds ends{std::move(p->first), std::move(p->second)};
  // With no reader from the start, even the child's first write fails.
  if (s == Sink::kHungUp) ends.read.Reset();
  return ends;
}

void AddSink(posix_spawn_file_actions_t& actions, const SinkEnds& ends, int fd) {
  if (ends.write.Valid()) {
    posix_spawn_file_actions_adddup2(&actions, ends.write.Get(), fd);
  } else {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
}

// Keeps the calling thread on `cpus` until destroyed, so that a child spawned meanwhile inherits
// them; none leaves it as it is.
class CpusForChildren {
 public:
  explicit CpusForChildren(const std::vector<unsigned>& cpus) {
    if (cpus.empty()) return;
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned cpu : cpus) CPU_SET(cpu, &set);
    set_ = ::sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : errno;
    changed_ = set_ == 0;
  }
  CpusForChildren(const CpusForChildren&) = delete;
  CpusForChildren& operator=(const CpusForChildren&) = delete;
  ~CpusForChildren() {
    if (changed_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }

  [[nodiscard]] int Error() const { return set_; }

 private:
  cpu_set_t saved_{};
  int set_ = 0;
  bool changed_ = false;
};

ExitStatus Decode(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
  return {std::nullopt, WTERMSIG(status)};
}

// Reads what `fd` holds into `out`; closes it at its end.
void Drain(UniqueFd& fd, std::string& out) {
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.Reset();
      return;
    } else if (errno == EAGAIN) {
      return;
    }
  }
}

}  // namespace

platform::Result<MorvProcess> MorvProcess::Start(const std::string& binary,
                                                 const std::vector<std::string>& argv,
                                                 const StartOptions& options) {
  auto out = OpenSink(options.out);
  if (!out) return out.error();
  auto err = OpenSink(options.err);
  if (!err) return err.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  AddSink(actions, *out, STDOUT_FILENO);
  AddSink(actions, *err, STDERR_FILENO);
  // Nothing else that the runner was started with: the child's descriptors are its own, which
  // drills that count them or cap them rely on.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // A runner started in the background may ignore SIGINT, and the child would inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  // Joining a cgroup takes a step in the child between fork and exec: a shell's, whose exec
  // keeps its process id and gives the program its own argv[0].
  std::string program = binary;
  std::vector<std::string> full;
  if (!options.cgroup_procs.empty()) {
    if (argv.empty()) return SystemError("a child in a cgroup needs an argv[0]", EINVAL);
    program = "/bin/bash";
    full = {"bash",
            "-c",
            R"(echo $$ > "$1" || exit 125; shift; exec -a "$0" "$@")",
            argv[0],
            options.cgroup_procs,
            binary};
    full.insert(full.end(), argv.begin() + 1, argv.end());
  }
  const auto& used = options.cgroup_procs.empty() ? argv : full;
  std::vector<char*> args;
  args.reserve(used.size() + 1);
  for (const auto& a : used) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The first of two entries of one name is the one that counts.
  std::vector<char*> env;
  for (const auto& e : options.env) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  int affinity = 0;
  {
    CpusForChildren cpus(options.cpus);
    affinity = cpus.Error();
    if (affinity == 0) {
      rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data());
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (affinity != 0) return SystemError("sched_setaffinity", affinity);
  if (rc != 0) return SystemError("posix_spawn " + program, rc);
  return MorvProcess(pid, std::move(out->read), std::move(err->read));
}

MorvProcess::MorvProcess(pid_t pid, UniqueFd out, UniqueFd err)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

MorvProcess::MorvProcess(MorvProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      exit_(std::exchange(o.exit_, std::nullopt)) {}

MorvProcess::~MorvProcess() {
  if (pid_ <= 0 || exit_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool MorvProcess::Pump(Clock::time_point deadline) {
  std::array<pollfd, 2> fds{};
  nfds_t n = 0;
  if (out_.Valid()) fds[n++] = {out_.Get(), POLLIN, 0};
  if (err_.Valid()) fds[n++] = {err_.Get(), POLLIN, 0};
  if (n == 0) return false;
  if (::poll(fds.data(), n, PollTimeout(deadline)) > 0) {
    if (out_.Valid()) Drain(out_, stdout_);
    if (err_.Valid()) Drain(err_, stderr_);
  }
  return out_.Valid() || err_.Valid();
}

bool MorvProcess::WaitForOutput(Stream s, std::string_view text, Clock::time_point deadline) {
  const std::string& got = s == Stream::kStdout ? stdout_ : stderr_;
  for (;;) {
    if (got.find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline || !Pump(deadline)) break;
  }
  return got.find(text) != std::string::npos;
}

bool MorvProcess::WaitForLines(Stream s, std::size_t n, Clock::time_point deadline) {
  const std::string& got = s == Stream::kStdout ? stdout_ : stderr_;
  auto lines = [&] { return static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')); };
  for (;;) {
    if (lines() >= n) return true;
    if (Clock::now() >= deadline || !Pump(deadline)) break;
  }
  return lines() >= n;
}

std::optional<std::chrono::nanoseconds> MorvProcess::CpuTime() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name, in parentheses, may hold spaces; the fields after it are numbered from 3 on
  // (proc(5)): utime is field 14 and stime field 15.
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long utime = 0;
  long long stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return std::chrono::nanoseconds((utime + stime) * 1'000'000'000LL / ticks);
}

std::optional<std::size_t> MorvProcess::OpenFiles() const {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

std::optional<std::size_t> MorvProcess::ResidentBytes() const {
  const auto kib = StatusField("/proc/" + std::to_string(pid_) + "/status", "VmRSS");
  if (!kib) return std::nullopt;
  return std::stoul(*kib) * 1024;
}

std::optional<std::size_t> MorvProcess::AddressSpaceBytes() const {
  const auto kib = StatusField("/proc/" + std::to_string(pid_) + "/status", "VmSize");
  if (!kib) return std::nullopt;
  return std::stoul(*kib) * 1024;
}

std::vector<std::string> MorvProcess::ThreadCpus() const {
  std::vector<std::string> cpus;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    if (auto list = StatusField(task.path() / "status", "Cpus_allowed_list")) {
      cpus.push_back(std::move(*list));
    }
  }
  return cpus;
}

std::optional<ExitStatus> MorvProcess::Wait(Clock::time_point deadline) {
  if (exit_) return exit_;
  // The pipes reach their end when the child is gone, unless it closed them itself; so reap
  // without blocking until the deadline.
  while (Pump(deadline)) {
    if (Clock::now() >= deadline) return std::nullopt;
  }
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = Decode(status);
      return exit_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ExitStatus MorvProcess::Stop(int sig, Clock::time_point deadline) {
  if (exit_) return *exit_;
  ::kill(pid_, sig);
  if (auto st = Wait(deadline)) return *st;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = Decode(status);
  // What the child wrote before it was killed.
  auto drained = Deadline(std::chrono::seconds(1));
  while (Pump(drained) && Clock::now() < drained) {
  }
  return *exit_;
}

}  // namespace tests::e2e
