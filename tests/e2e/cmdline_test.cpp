// The command line and the life of the process: the missing positional argument, start-up on
// every interface, its threads on the CPUs it may use, the end by a signal, and a port that is
// taken.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// The server runs one loop per CPU that it may run on, each thread kept on its own CPU; a
// sanitizer's own threads keep the process's whole set.
TEST(CommandLine, KeepsOneThreadOnEachCpuItMayRunOn) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::vector<unsigned> cpus;
  for (unsigned cpu = 0; cpu < unsigned{CPU_SETSIZE} && cpus.size() < 3; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      CPU_SET(cpu, &chosen);
      cpus.push_back(cpu);
    }
  }
  if (cpus.size() < 2) GTEST_SKIP() << "the test runs on one CPU";

  // The child inherits the set it starts with. Where the system lets no thread choose its CPUs,
  // the server's threads cannot either.
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) GTEST_SKIP() << "CPUs cannot be chosen";
  auto p = MorvProcess::Start(MORV_BINARY, {"morv", "file"});
  ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->WaitForStartup()) << "stdout: " << p->Stdout() << "\nstderr: " << p->Stderr();

  // The start-up line comes before the loops' threads do: they are counted until they all
  // stand where they must, or the deadline passes.
  std::map<std::string, int> threads_on;  // by the CPUs allowed
  const auto settled = [&] {
    return std::all_of(cpus.begin(), cpus.end(),
                       [&](unsigned cpu) { return threads_on[std::to_string(cpu)] == 1; });
  };
  for (const auto deadline = Deadline(); Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    threads_on.clear();
    for (const std::string& list : p->ThreadCpus()) ++threads_on[list];
    if (settled()) break;
  }
  for (unsigned cpu : cpus) {
    EXPECT_EQ(threads_on[std::to_string(cpu)], 1) << "threads kept on CPU " << cpu;
  }
  EXPECT_EQ(p->Stop().signal, SIGTERM);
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
    std::string_view address;
  } cases[] = {
      {"taken on [::]:8080, dual-stack", "::"},
      {"taken on 0.0.0.0:8080", "0.0.0.0"},
  };
  for (auto [name, address] : cases) {
    SCOPED_TRACE(name);
    if (address == "::" && !HasIPv6Loopback()) continue;
    auto taken = Listen(address);
    ASSERT_TRUE(taken) << taken.error().message;
    auto p = MorvProcess::Start(MORV_BINARY, {"morv", "file"});
    ASSERT_TRUE(p) << p.error().message;
    auto st = p->Wait();
    ASSERT_TRUE(st) << "still running; stdout: " << p->Stdout();
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(p->Stdout(), std::string(kStartupLine) +
                               "error: morv: listen tcp :8080: bind: address already in use\n");
    EXPECT_EQ(p->Stderr(), "");
  }
}

}  // namespace
}  // namespace tests::e2e
