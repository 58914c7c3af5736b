// The command line and the life of the process: the missing positional argument, start-up on
// every interface, its threads on the CPUs it may use, its limit on open files, the end by a
// signal, and a port that is taken or a thread that cannot start.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/cgroup.hpp"
#include "tests/e2e/drill_support.hpp"
#include "tests/e2e/http_client.hpp"
#include "tests/e2e/morv_process.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

TEST(CommandLine, WithoutAPositionalArgumentReportsItAndEndsWithZero) {
  struct Case {
    std::string_view name;
    std::vector<std::string> argv;
  } cases[] = {
      {"no arguments", {"morv"}},
      {"a lone dash", {"morv", "-"}},
      {"two dashes", {"morv", "--"}},
      {"a dash and a letter", {"morv", "-x"}},
      {"a dash, letters and an equals sign", {"morv", "--a=b"}},
      {"only dash arguments", {"morv", "-", "--", "-x", "--a=b"}},
      {"an empty argument vector", {}},
  };
  ASSERT_TRUE(PortIsFree());
  for (const auto& [name, argv] : cases) {
    SCOPED_TRACE(name);
    auto p = MorvProcess::Start(MORV_BINARY, argv);
    ASSERT_TRUE(p) << p.error().message;
    auto st = p->Wait();
    ASSERT_TRUE(st) << "still running; stdout: " << p->Stdout();
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(p->Stdout(), "error: morv: not enough arguments. Expected 1 positional\n");
    EXPECT_EQ(p->Stderr(), "");
    EXPECT_TRUE(PortIsFree());
  }
}

TEST(CommandLine, WithAPositionalArgumentServesOnEveryInterface) {
  struct Case {
    std::string_view name;
    std::vector<std::string> argv;
  } cases[] = {
      {"a plain argument", {"morv", "file"}},
      {"an empty argument", {"morv", ""}},
      {"a dash argument, then a plain one", {"morv", "-x", "file"}},
      {"a plain argument, then others never looked at", {"morv", "file", "-x", "other"}},
  };
  std::vector<std::string> addresses = {"127.0.0.1"};
  if (HasIPv6Loopback()) addresses.emplace_back("::1");
  for (auto& a : NonLoopbackAddresses()) addresses.push_back(std::move(a));

  for (const auto& [name, argv] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(PortIsFree());
    auto p = MorvProcess::Start(MORV_BINARY, argv);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(p->WaitForStartup()) << "stdout: " << p->Stdout() << "\nstderr: " << p->Stderr();
    for (const auto& address : addresses) {
      SCOPED_TRACE(address);
      auto c = Connection::Open(address);
      ASSERT_TRUE(c) << c.error().message;
      auto r = c->RoundTrip(Request("GET", "/check"));
      ASSERT_TRUE(r) << r.error().message;
      ExpectEmptyFile(*r);
    }
    EXPECT_EQ(p->Stop().signal, SIGTERM);
    EXPECT_EQ(p->Stdout(), kStartupLine);
    EXPECT_EQ(p->Stderr(), "");
  }
}

// The CPUs of `cpus` as the kernel lists them: "0-2,5".
std::string CpuList(const std::vector<unsigned>& cpus) {
  std::string out;
  for (std::size_t k = 0; k < cpus.size();) {
    std::size_t end = k;
    while (end + 1 < cpus.size() && cpus[end + 1] == cpus[end] + 1) ++end;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[k]);
    if (end > k) out += '-' + std::to_string(cpus[end]);
    k = end + 1;
  }
  return out;
}

// Up to `n` of the CPUs that the drill may run on, in order.
std::vector<unsigned> SomeCpus(std::size_t n) {
  auto cpus = UsableCpus();
  if (cpus.size() > n) cpus.resize(n);
  return cpus;
}

// The server runs one loop per CPU that it may run on, each thread free to run on every one of
// them, as the process is; a sanitizer's own threads come on top.
TEST(CommandLine, RunsAThreadForEachCpuItMayRunOnEachFreeToRunOnAll) {
  const auto cpus = SomeCpus(3);
  if (cpus.size() < 2) GTEST_SKIP() << "the test runs on one CPU";
  StartOptions on_cpus;
  on_cpus.cpus = cpus;
  auto p = MorvProcess::Start(MORV_BINARY, {"morv", "file"}, on_cpus);
  if (!p && p.error().message.starts_with("sched_setaffinity")) {
    GTEST_SKIP() << "CPUs cannot be chosen: " << p.error().message;
  }
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->WaitForStartup()) << "stdout: " << p->Stdout() << "\nstderr: " << p->Stderr();

  // The start-up line comes before the loops' threads do: they are counted until there are
  // enough, or the deadline passes.
  const std::string all = CpuList(cpus);
  std::vector<std::string> threads;
  for (const auto deadline = Deadline(); Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    threads = p->ThreadCpus();
    if (threads.size() >= cpus.size()) break;
  }
#ifdef MORV_SANITIZED
  EXPECT_GE(threads.size(), cpus.size());
#else
  EXPECT_EQ(threads.size(), cpus.size());
#endif
  for (const auto& list : threads) EXPECT_EQ(list, all) << "a thread kept on some CPUs only";
  EXPECT_EQ(p->Stop().signal, SIGTERM);
}

// A server that can have more descriptors takes them, so that as many clients as the system
// lets it hold are served before it needs to make room.
TEST(CommandLine, RaisesItsLimitOnOpenFilesToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit on open files is " << own.rlim_max;
  const rlimit low{256, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);
  auto p = StartServer();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0) << std::strerror(errno);
  ASSERT_TRUE(p) << p.error().message;
  rlimit got{};
  ASSERT_EQ(::prlimit(p->Pid(), RLIMIT_NOFILE, nullptr, &got), 0) << std::strerror(errno);
  EXPECT_EQ(got.rlim_cur, own.rlim_max);
  EXPECT_EQ(got.rlim_max, own.rlim_max);
  ExpectCleanStop(*p);
}

TEST(CommandLine, AThreadThatCannotStartEndsTheRunWithTheError) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "a sanitizer's own threads count against the limit on tasks";
#endif
  const auto cpus = SomeCpus(3);
  if (cpus.size() < 2) GTEST_SKIP() << "on one CPU the server starts no thread";
  auto cgroup = ScratchCgroup::Make("pids");
  if (!cgroup) GTEST_SKIP() << "no pids cgroup of the test's own: " << cgroup.error().message;
  // Its main thread and one more: the last loop's thread cannot start.
  ASSERT_TRUE(cgroup->LimitTasks(cpus.size() - 1)) << "cannot limit the cgroup's tasks";
  ASSERT_TRUE(PortIsFree());
  StartOptions limited;
  limited.cpus = cpus;
  limited.cgroup_procs = cgroup->Procs();
  auto p = MorvProcess::Start(MORV_BINARY, {"morv", "file"}, limited);
  ASSERT_TRUE(p) << p.error().message;
  auto st = p->Wait();
  ASSERT_TRUE(st) << "still running; stdout: " << p->Stdout();
  EXPECT_EQ(st->signal, std::nullopt)
      << "ended by a signal: " << ::strsignal(st->signal.value_or(0));
  EXPECT_EQ(st->code, 1);
  // The system's reason, in lower case like every other of its error lines.
  const auto lines = Lines(p->Stdout());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("error: morv: ")) << p->Stdout();
  EXPECT_NE(lines.back().find("resource temporarily unavailable"), std::string::npos)
      << p->Stdout();
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_TRUE(PortIsFree());
}

TEST(CommandLine, ASignalEndsTheServerByItsDefaultAction) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    auto p = StartServer();
    ASSERT_TRUE(p) << p.error().message;
    // An open keep-alive connection must not hold the process up.
    auto c = Connection::Open("127.0.0.1");
    ASSERT_TRUE(c) << c.error().message;
    auto r = c->RoundTrip(Request("GET", "/"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(p->Stop(sig).signal, sig);
    EXPECT_EQ(p->Stdout(), kStartupLine);
    EXPECT_EQ(p->Stderr(), "");
  }
}

TEST(CommandLine, ATakenPortEndsTheRunWithTheBindError) {
  struct Case {
    std::string_view name;
    std::string_view address;  // none: another morv holds the port
  } cases[] = {
      {"taken on [::]:8080, dual-stack", "::"},
      {"taken on 0.0.0.0:8080", "0.0.0.0"},
      {"taken by another morv", ""},
  };
  for (auto [name, address] : cases) {
    SCOPED_TRACE(name);
    if (address == "::" && !HasIPv6Loopback()) continue;
    std::optional<UniqueFd> taken;
    std::optional<MorvProcess> first;
    if (address.empty()) {
      auto m = StartServer();
      ASSERT_TRUE(m) << m.error().message;
      first.emplace(std::move(*m));
    } else {
      auto l = Listen(address);
      ASSERT_TRUE(l) << l.error().message;
      taken.emplace(std::move(*l));
    }
    auto p = MorvProcess::Start(MORV_BINARY, {"morv", "file"});
    ASSERT_TRUE(p) << p.error().message;
    auto st = p->Wait();
    ASSERT_TRUE(st) << "still running; stdout: " << p->Stdout();
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(p->Stdout(), std::string(kStartupLine) +
                               "error: morv: listen tcp :8080: bind: address already in use\n");
    EXPECT_EQ(p->Stderr(), "");
    if (first) {
      // The port is still the first one's alone.
      for (int k = 0; k < 20; ++k) {
        auto c = Connection::Open("127.0.0.1");
        ASSERT_TRUE(c) << c.error().message;
        auto r = c->RoundTrip(Request("GET", "/check"));
        ASSERT_TRUE(r) << r.error().message;
        ExpectEmptyFile(*r);
      }
      ExpectCleanStop(*first);
    }
  }
}

}  // namespace
}  // namespace tests::e2e
