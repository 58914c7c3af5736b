// Counting drill: what the server counts against its bound on memory for a connection waiting in
// each phase, beside what that connection costs it in resident memory. The bound is half the
// limit of the memory cgroup the server runs in, and the server says so on standard error the
// first time its connections pass it ("...over N MiB; closed ..."): what it counts for each then
// shows as the bound over the connections it held.

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <iomanip>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/cgroup.hpp"
#include "tests/e2e/drill_support.hpp"
#include "tests/e2e/http_client.hpp"
#include "tests/e2e/morv_process.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;

// A waiting connection costs the cgroup more than the server's resident memory: the kernel's
// records of its socket, its file and its place in epoll, some 1.5 KiB on cgroup v1 and more on
// v2, where socket buffers are charged too. An idle connection holds a few hundred bytes, so a
// crowd of idle ones fills the cgroup long before what the server counts for them passes half of
// it. So each phase's clients fill only part of the bound, and the rest of it is filled with
// clients holding an unfinished large head, which cost the kernel little beside what the server
// holds for them; what the server counts for one of those is found first, from a server where
// they alone fill the bound.
//
// With a limit of 96 MiB the bound is 48 MiB, some 1,400 large heads. The cgroup holds at most
// some 80 MiB, with the 8,000 idle clients if none of what they hold is counted: 16 MiB for them
// and their kernel records beside the large heads that fill the whole bound, and the server's 5
// MiB.
constexpr std::size_t kLimit = 96 * 1024 * 1024;

// Far more large heads than fill the bound: twice as many as their bytes alone fill it.
constexpr std::size_t kMostFillers = 2 * (kLimit / 2) / (30 * 1024);

const std::string& LargeHead() {
  static const std::string head = UnfinishedHead(30 * 1024, 1000);
  return head;
}

struct Phase {
  std::string_view name;
  std::string sent;
  bool answered;  // its request is whole and answered; the connection is kept
  std::size_t clients;
};

// What one server showed at its first line on making room.
struct Seen {
  std::size_t bound = 0;    // as the line says
  std::size_t held = 0;     // clients of the phase
  std::size_t fillers = 0;  // clients holding a large head
  double resident = 0;      // bytes per client of the phase
};

// The first line on making room, once the server has written one by `until`.
std::optional<RoomLine> FirstRoomLine(MorvProcess& p, Clock::time_point until) {
  (void)p.WaitForLines(Stream::kStderr, 1, until);
  auto lines = RoomLines(p.Stderr());
  if (lines.empty()) return std::nullopt;
  return std::move(lines.front());
}

// The bound that `line` says was passed, in bytes; none when another shortage made room.
std::optional<std::size_t> BoundPassed(const RoomLine& line) {
  static const std::regex kOver(".* over ([0-9]+) MiB");
  std::smatch m;
  if (!std::regex_match(line.failed, m, kOver)) return std::nullopt;
  return std::stoul(m[1].str()) << 20;
}

// Opens `phase`'s clients, then large heads, until the server says its bound is passed.
platform::Result<Seen> Fill(const ScratchCgroup& cgroup, const Phase& phase) {
  auto fail = [](std::string why) {
    return platform::Error{make_error_code(boost::system::errc::io_error), std::move(why)};
  };
  if (auto free = PortIsFree(); !free) return fail(free.message());
  // In the cgroup from its first instruction, so that it reads the limit that applies to it.
  StartOptions in_cgroup;
  in_cgroup.cgroup_procs = cgroup.Procs();
  auto p = MorvProcess::Start(MORV_BINARY, {"morv", "file"}, in_cgroup);
  if (!p) return p.error();
  if (!p->WaitForStartup()) return fail("no start-up line: " + p->Stderr());
  if (auto warm = Serve(2 * UsableCpus().size() + 1); !warm) return fail(warm.message());
  const std::size_t before = SettledResidentBytes(*p);

  Seen seen;
  std::optional<RoomLine> line;
  std::vector<Connection> clients;
  auto open = [&](std::string_view sent, bool answered) -> platform::Result<void> {
    auto c = Connection::Open("127.0.0.1");
    if (!c) return c.error();
    // Room made for one that came after may close it before all of it is sent.
    (void)c->Send(sent, Deadline(500ms));
    if (answered) {
      if (auto r = c->Read(); !r || r->result_int() != 200) {
        return fail("client " + std::to_string(clients.size()) +
                    " got no 200: " + (r ? std::to_string(r->result_int()) : r.error().message));
      }
    }
    clients.push_back(std::move(*c));
    // Time for the server to take in what was sent, so that the line comes with its client.
    line = FirstRoomLine(*p, Deadline(1ms));
    return {};
  };
  while (!line && seen.held < phase.clients) {
    if (auto c = open(phase.sent, phase.answered); !c) return c.error();
    ++seen.held;
  }
  const std::size_t resident = line ? p->ResidentBytes().value_or(0) : SettledResidentBytes(*p);
  seen.resident = (static_cast<double>(resident) - static_cast<double>(before)) /
                  static_cast<double>(seen.held);
  while (!line && seen.fillers < kMostFillers) {
    if (auto c = open(LargeHead(), false); !c) return c.error();
    ++seen.fillers;
  }
  if (auto running = Running(*p); !running) return fail(running.message());
  if (!line) return fail("no line on making room; stderr: " + p->Stderr());
  const auto bound = BoundPassed(*line);
  if (!bound) return fail("another shortage came first: " + p->Stderr());
  seen.bound = *bound;
  clients.clear();
  EXPECT_EQ(p->Stop().signal, SIGTERM) << "the server died";
  return seen;
}

TEST(CountingDrill, CountsWhatAWaitingConnectionHoldsInEachPhase) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory makes resident sizes say nothing of what is held";
#endif
  auto cgroup = ScratchCgroup::Make("memory");
  if (!cgroup) GTEST_SKIP() << "no memory cgroup of the drill's own: " << cgroup.error().message;
  ASSERT_TRUE(cgroup->LimitMemory(kLimit)) << "cannot limit the cgroup's memory";
  // The large heads first: what each is counted is what the others' are found by.
  const Phase phases[] = {
      {"an unfinished large head", LargeHead(), false, 1000},
      {"idle", Request("GET", "/check"), true, 8000},
      {"an unfinished small head",
       "GET /check HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(48, 'a'), false, 4000},
      {"in the middle of a body",
       "POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
           std::string(1024, 'b'),
       false, 3000},
  };
  std::size_t most = 0;
  for (const auto& phase : phases) most = std::max(most, phase.clients);
  ASSERT_TRUE(RoomForClients(most + kMostFillers + 64));
  double per_filler = 0;  // what the server counts for a large head
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    auto seen = Fill(*cgroup, phase);
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(seen->bound, kLimit / 2) << "the bound is half the cgroup's limit";
    const auto bound = static_cast<double>(seen->bound);
    if (per_filler == 0) {
      per_filler = bound / static_cast<double>(seen->held + seen->fillers);
    }
    const double counted =
        (bound - per_filler * static_cast<double>(seen->fillers)) / static_cast<double>(seen->held);
    std::cout << phase.name << ": " << std::fixed << std::setprecision(0) << counted
              << " bytes counted, " << seen->resident << " resident per connection (ratio "
              << std::setprecision(2) << counted / seen->resident << "), " << seen->held
              << " connections and " << seen->fillers << " large heads at the bound\n";
    EXPECT_NEAR(counted, seen->resident, seen->resident / 4)
        << "what is counted for a connection is what it holds, near enough";
  }
}

}  // namespace
}  // namespace tests::e2e
