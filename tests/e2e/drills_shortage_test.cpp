// Drills of running short of descriptors and memory. When the server cannot take a new client
// for want of either, it makes room by closing the connections that have waited longest on
// their clients, idle ones before unfinished requests and those before answers their clients do
// not read, never one whose request it is handling; when nothing can be closed it waits for room
// without spinning. Nothing is closed while there is room. It says what it did on standard error,
// at most once a second.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iostream>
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

using namespace std::chrono_literals;

// Far above what taking a client in takes, closing room for it included.
constexpr auto kAnswerBound = 1s;
// The most connections the server closes to take one client in.
constexpr std::size_t kMostClosedForOne = 16;

// How a client keeps the server waiting on it.
enum class Held {
  kIdle,        // its one request answered, the connection kept
  kUnfinished,  // a request head begun and not ended
};

// The head a kUnfinished client sends; one more CRLF ends it.
const std::string& UnfinishedHead() {
  static const std::string head = Request("GET", "/check", "X-Waiting: yes\r\n");
  static const std::string unfinished = head.substr(0, head.size() - 2);
  return unfinished;
}

struct Holder {
  Connection c;
  Held kind;
};

platform::Result<Holder> Hold(Held kind) {
  auto c = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
  if (!c) return c.error();
  if (kind == Held::kUnfinished) {
    if (auto sent = c->Send(UnfinishedHead()); !sent) return sent.error();
    // Time for the server to read it, so that the heads begin in the order of the clients.
    std::this_thread::sleep_for(2ms);
    return Holder{std::move(*c), kind};
  }
  auto r = c->RoundTrip(Request("GET", "/check"), false, Deadline(kAnswerBound));
  if (!r) return r.error();
  if (r->result_int() != 200) {
    return platform::Error{make_error_code(boost::system::errc::protocol_error),
                           "status " + std::to_string(r->result_int())};
  }
  return Holder{std::move(*c), kind};
}

// The holder's connection still serves: its request ended, or another one asked.
::testing::AssertionResult AnswersAgain(Holder& h) {
  auto r = h.kind == Held::kIdle ? h.c.RoundTrip(Request("GET", "/check")) : h.c.RoundTrip("\r\n");
  if (!r) return ::testing::AssertionFailure() << r.error().message;
  if (r->result_int() != 200) return ::testing::AssertionFailure() << r->result_int();
  return ::testing::AssertionSuccess();
}

// Which of `held` the server has closed by now.
std::vector<std::size_t> ClosedByServer(std::vector<Holder>& held) {
  std::vector<std::size_t> closed;
  for (std::size_t k = 0; k < held.size(); ++k) {
    if (held[k].c.ClosedByPeer(Clock::now())) closed.push_back(k);
  }
  return closed;
}

// A server with room for `room` connections and no more, whatever it holds for itself.
struct Capped {
  MorvProcess p;
  std::size_t base;  // descriptors it holds with no connection
};

// `headroom` more descriptors are left under the hard limit, for the drill to give later.
platform::Result<Capped> StartCapped(std::size_t room, const StartOptions& options = {},
                                     std::size_t headroom = 0) {
  if (auto free = PortIsFree(); !free) {
    return platform::Error{make_error_code(boost::system::errc::address_in_use), free.message()};
  }
  auto p = MorvProcess::Start(MORV_BINARY, {"morv", "file"}, options);
  if (!p) return p.error();
  auto fail = [&p](std::string why) {
    return platform::Error{
        make_error_code(boost::system::errc::io_error),
        why + "; stdout: \"" + p->Stdout() + "\", stderr: \"" + p->Stderr() + "\""};
  };
  if (!p->WaitForStartup()) return fail("no start-up line");
  if (auto warm = Serve(2 * std::max<std::size_t>(options.cpus.size(), UsableCpus().size()) + 1);
      !warm) {
    return fail(warm.message());
  }
  auto base = SettledOpenFiles(*p);
  if (!base) return fail("no count of its descriptors");
  if (auto cap = CapOpenFiles(*p, *base + room, *base + room + headroom); !cap) {
    return fail(cap.message());
  }
  return Capped{std::move(*p), *base};
}

// Stops the server and checks that it wrote nothing but its start-up line and the lines on
// making room, which it returns.
std::vector<RoomLine> StopAndReadRoomLines(MorvProcess& p) {
  EXPECT_EQ(p.Stop().signal, SIGTERM) << "the server died";
  EXPECT_EQ(p.Stdout(), kStartupLine);
  std::vector<std::string> others;
  auto lines = RoomLines(p.Stderr(), &others);
  EXPECT_EQ(others, std::vector<std::string>{});
  return lines;
}

TEST(ShortageDrill, ClosesTheLongestWaitingToTakeAFreshClient) {
#ifdef MORV_VPTR_CHECKED
  GTEST_SKIP() << "UBSan's vptr check needs a free descriptor for each check it has not cached "
                  "(it probes memory through a pipe), so a starved program fails on it";
#endif
  const std::vector<unsigned> one_cpu = {UsableCpus().front()};
  auto clients = [](std::initializer_list<std::pair<std::size_t, Held>> runs) {
    std::vector<Held> out;
    for (auto [n, kind] : runs) out.insert(out.end(), n, kind);
    return out;
  };
  struct Case {
    std::string_view name;
    std::vector<unsigned> cpus;  // none: every CPU the drill may use, a loop on each
    std::vector<Held> held;      // oldest first, filling every descriptor the server may open
  } cases[] = {
      // With one loop the order is exact: the oldest first.
      {"idle clients, one loop", one_cpu, clients({{24, Held::kIdle}})},
      {"unfinished heads, one loop", one_cpu, clients({{24, Held::kUnfinished}})},
      {"idle clients newer than unfinished heads, one loop", one_cpu,
       clients({{12, Held::kUnfinished}, {12, Held::kIdle}})},
      // With a loop on each CPU, enough clients that every loop holds some old ones.
      {"idle clients, every loop", {}, clients({{200, Held::kIdle}})},
      {"unfinished heads, every loop", {}, clients({{200, Held::kUnfinished}})},
  };
  for (const auto& [name, cpus, kinds] : cases) {
    SCOPED_TRACE(name);
    StartOptions on_cpus;
    on_cpus.cpus = cpus;
    auto s = StartCapped(kinds.size(), on_cpus);
    ASSERT_TRUE(s) << s.error().message;
    std::vector<Holder> held;
    for (Held kind : kinds) {
      auto h = Hold(kind);
      ASSERT_TRUE(h) << "client " << held.size() << ": " << h.error().message;
      held.push_back(std::move(*h));
    }
    const std::size_t full = s->base + kinds.size();
    ASSERT_EQ(WaitForOpenFiles(s->p, full, false), full) << "the server holds every client";
    // Not a time-out: while there is room, nobody is closed, however long they wait.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ClosedByServer(held), std::vector<std::size_t>{});

    const auto begin = Clock::now();
    EXPECT_TRUE(ServesAFreshConnection(Deadline(kAnswerBound)));
    std::cout << name << ": a fresh client answered in " << Millis(Clock::now() - begin)
              << " ms with every descriptor taken\n";
    std::this_thread::sleep_for(300ms);  // every loop's closing done
    const auto closed = ClosedByServer(held);
    EXPECT_GE(closed.size(), 1u) << "the fresh client took a closed one's place";
    EXPECT_LE(closed.size(), kMostClosedForOne);

    // Idle before unfinished, each kind oldest first.
    std::vector<std::size_t> order;
    for (Held kind : {Held::kIdle, Held::kUnfinished}) {
      for (std::size_t k = 0; k < held.size(); ++k) {
        if (held[k].kind == kind) order.push_back(k);
      }
    }
    if (cpus.size() == 1) {
      std::vector<std::size_t> longest(
          order.begin(),
          order.begin() + static_cast<std::ptrdiff_t>(std::min(closed.size(), order.size())));
      std::sort(longest.begin(), longest.end());
      EXPECT_EQ(closed, longest) << "the ones closed are those that waited longest";
    } else {
      // Each loop closes its own longest-waiting ones: all among the older half.
      for (std::size_t k : closed) {
        const auto rank = std::find(order.begin(), order.end(), k) - order.begin();
        EXPECT_LT(static_cast<std::size_t>(rank), order.size() / 2) << "client " << k << " closed";
      }
    }
    // The others, the newest among them, were left alone and still serve.
    std::size_t answering = 0;
    for (std::size_t k = 0; k < held.size(); ++k) {
      if (std::find(closed.begin(), closed.end(), k) != closed.end()) continue;
      EXPECT_TRUE(AnswersAgain(held[k])) << "client " << k;
      ++answering;
    }
    EXPECT_EQ(answering + closed.size(), held.size());
    held.clear();

    const auto lines = StopAndReadRoomLines(s->p);
    ASSERT_EQ(lines.size(), 1u) << s->p.Stderr();
    EXPECT_EQ(lines[0].failed, kOutOfFiles);
    EXPECT_EQ(lines[0].closed, closed.size()) << "the line tells how many it closed";
  }
}

// Whether the server comes to use next to no CPU within a few seconds.
::testing::AssertionResult Settles(const MorvProcess& p) {
  constexpr auto kQuiet = 5ms;  // of CPU in a tenth of a second
  auto before = p.CpuTime();
  for (const auto end = Clock::now() + 10s; Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    const auto now = p.CpuTime();
    if (!before || !now) return ::testing::AssertionFailure() << "no CPU time";
    if (*now - *before < kQuiet) return ::testing::AssertionSuccess();
    before = now;
  }
  return ::testing::AssertionFailure() << "still busy after 10 s";
}

// A client that asks for answers and never reads them waits on nothing but itself, as an idle
// one does: it yields too, so that such clients cannot lock newcomers out.
TEST(ShortageDrill, ClosesClientsThatNeverReadToTakeAFreshClient) {
#ifdef MORV_VPTR_CHECKED
  GTEST_SKIP() << "UBSan's vptr check needs a free descriptor for each check it has not cached "
                  "(it probes memory through a pipe), so a starved program fails on it";
#endif
  constexpr std::size_t kStalled = 24;
  // Each asks for the page many times over and reads none of it, so that the server is stuck
  // answering it: its answers, some 60 MiB, are far more than the socket buffers on both sides
  // take.
  std::string pipelined;
  for (int k = 0; k < 100'000; ++k) pipelined += Request("GET", "/");
  auto s = StartCapped(kStalled);
  ASSERT_TRUE(s) << s.error().message;
  std::vector<Connection> stalled;
  ASSERT_TRUE(OpenSending(kStalled, pipelined, stalled));
  const std::size_t full = s->base + kStalled;
  ASSERT_EQ(WaitForOpenFiles(s->p, full, false), full) << "the server holds every client";
  // Every answer is stuck once the server has nothing left to do: a slow build, or a busy
  // machine, takes longer to get there.
  ASSERT_TRUE(Settles(s->p)) << "the server kept working on clients that do not read";

  for (const char* when : {"while they hold every descriptor", "after they leave"}) {
    SCOPED_TRACE(when);
    const auto begin = Clock::now();
    EXPECT_TRUE(ServesAFreshConnection(Deadline(kAnswerBound)));
    std::cout << "a fresh client answered in " << Millis(Clock::now() - begin) << " ms " << when
              << "\n";
    stalled.clear();
  }

  const auto lines = StopAndReadRoomLines(s->p);
  ASSERT_GE(lines.size(), 1u) << "no line on making room";
  EXPECT_EQ(lines[0].failed, kOutOfFiles);
  EXPECT_GE(lines[0].closed.value_or(0), 1u) << "it closed none of the clients that never read";
}

TEST(ShortageDrill, WaitsWithoutSpinningWhenNoConnectionCanBeClosed) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "descriptors may be what the sanitizer needs";
#endif
  constexpr auto kStarved = 2500ms;
  constexpr auto kCpuBound = 300ms;  // far below kStarved: the server waits, it does not spin
  // The server's own descriptors fill its limit: there is no connection to close.
  constexpr std::size_t kHeadroom = 64;
  auto s = StartCapped(0, {}, kHeadroom);
  ASSERT_TRUE(s) << s.error().message;

  // The kernel completes the connection; the server cannot take it.
  const auto begin = Clock::now();
  auto fresh = Connection::Open("127.0.0.1");
  ASSERT_TRUE(fresh) << fresh.error().message;
  ASSERT_TRUE(fresh->Send(Request("GET", "/check")));
  std::this_thread::sleep_for(300ms);
  const auto cpu_before = s->p.CpuTime();
  auto early = fresh->Read(false, Clock::now() + kStarved);
  const auto cpu_after = s->p.CpuTime();
  ASSERT_FALSE(early) << "answered while every descriptor was taken";
  ASSERT_TRUE(TimedOut(early.error())) << early.error().message;
  ASSERT_TRUE(cpu_before && cpu_after);
  const auto spent = *cpu_after - *cpu_before;
  std::cout << Millis(spent) << " ms of CPU in " << Millis(kStarved)
            << " ms with nothing to close\n";
  EXPECT_LT(spent, kCpuBound);

  // Room comes back as the limit is raised.
  ASSERT_TRUE(CapOpenFiles(s->p, s->base + kHeadroom));
  const auto relieved = Clock::now();
  // It waits between tries up to a second: far less than this.
  auto r = fresh->Read(false, relieved + 3s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result_int(), 200u);
  std::cout << "answered " << Millis(Clock::now() - relieved) << " ms after room came back\n";
  const auto starved = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin);
  fresh->Abort();

  const auto lines = StopAndReadRoomLines(s->p);
  EXPECT_GE(lines.size(), 1u) << "no line on the shortage";
  EXPECT_LE(lines.size(), static_cast<std::size_t>(starved.count()) + 1) << s->p.Stderr();
  for (const auto& line : lines) {
    EXPECT_EQ(line.failed, kOutOfFiles);
    EXPECT_EQ(line.closed, std::nullopt) << "it closed what it must not";
  }
}

TEST(ShortageDrill, SaysItMadeRoomAtMostOnceASecond) {
#ifdef MORV_VPTR_CHECKED
  GTEST_SKIP() << "UBSan's vptr check needs a free descriptor for each check it has not cached "
                  "(it probes memory through a pipe), so a starved program fails on it";
#endif
  constexpr std::size_t kRoom = 16;
  constexpr auto kLasting = 3s;
  auto s = StartCapped(kRoom);
  ASSERT_TRUE(s) << s.error().message;
  // Every client past the first kRoom needs room made, all the while. The drill lets go of a
  // client only once the server has closed it, so that all the room comes from the server.
  std::deque<Holder> held;
  std::size_t clients = 0;
  const auto begin = Clock::now();
  while (Clock::now() - begin < kLasting) {
    auto h = Hold(Held::kIdle);
    ASSERT_TRUE(h) << "client " << clients << ": " << h.error().message;
    held.push_back(std::move(*h));
    ++clients;
    while (held.size() > kRoom && held.front().c.ClosedByPeer(Clock::now())) held.pop_front();
    ASSERT_LT(held.size(), 20 * kRoom) << "the server closes none of the oldest clients";
  }
  std::cout << clients << " clients answered in " << Millis(Clock::now() - begin)
            << " ms with room for " << kRoom << "\n";
  EXPECT_TRUE(AnswersAgain(held.back())) << "the newest client was closed";
  held.clear();

  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin);
  const auto lines = StopAndReadRoomLines(s->p);
  EXPECT_GE(lines.size(), 1u) << "no line on making room";
  EXPECT_LE(lines.size(), static_cast<std::size_t>(lasted.count()) + 1) << s->p.Stderr();
  for (const auto& line : lines) {
    EXPECT_EQ(line.failed, kOutOfFiles);
    EXPECT_GE(line.closed.value_or(0), 1u) << "it took every client, so it closed some";
  }
  EXPECT_LT(lines.size(), clients / 10) << "a line for each time it made room";
}

// How the server ended, once a client finds no server: a refused or reset connection comes while
// it goes.
std::string Ended(MorvProcess& p) {
  if (!p.Wait(Deadline(2s))) return "the server still runs";
  return Running(p).message();
}

// What has come of a client by now.
enum class Seen {
  kClosed,    // the server closed its connection, or reset it
  kServed,    // kept open: an idle client got its answer
  kUnserved,  // kept open, and an idle client got no answer
};

Seen SeenNow(Connection& c, Held kind) {
  if (kind == Held::kIdle) {
    auto r = c.Read(false, Clock::now());
    if (!r) return TimedOut(r.error()) ? Seen::kUnserved : Seen::kClosed;
  }
  return c.ClosedByPeer(Clock::now()) ? Seen::kClosed : Seen::kServed;
}

TEST(ShortageDrill, ServesOnWhenMemoryRunsOutWhileTakingClients) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory leaves no sense in a bound on the address space";
#endif
  // Fewer than the kernel queues for a listening socket (4096 by Linux's default), so that a
  // client the server does not take at once waits there.
  constexpr std::size_t kClients = 3000;
  // The bound lets the server grow by `margin` past its size at start, which holds the memory
  // reserve and what the allocator has mapped ahead: with the smaller margins its clients may
  // outgrow that (whether they do depends on how much the allocator mapped ahead), the reserve is
  // given back, and what it held (32 MiB of address space) is more than they need. So memory
  // runs short once at most, briefly, and room is made once, a batch; a few more at most, should
  // the reserve be taken back while clients still come. Never most of the clients.
  constexpr std::size_t kMostClosed = 4 * kMostClosedForOne;
  ASSERT_TRUE(RoomForClients(kClients + 64));
  // Idle clients need some 2 MiB, those with an unfinished head some 12 MiB.
  struct Case {
    std::string_view name;
    Held kind;
    std::size_t margin;
    bool may_run_short;  // the clients may need more than the margin
  } cases[] = {
      {"idle clients, 512 KiB to grow", Held::kIdle, 512 * 1024, true},
      {"unfinished heads, 512 KiB to grow", Held::kUnfinished, 512 * 1024, true},
      {"unfinished heads, 4 MiB to grow", Held::kUnfinished, 4 * 1024 * 1024, true},
      {"unfinished heads, 32 MiB to grow: nothing closed", Held::kUnfinished, 32 * 1024 * 1024,
       false},
  };
  for (auto [name, kind, margin, may_run_short] : cases) {
    SCOPED_TRACE(name);
    auto p = StartServer();
    ASSERT_TRUE(p) << p.error().message;
    // Kept to the end: the server must serve on within it once the clients have left.
    ASSERT_TRUE(CapAddressSpace(*p, margin));

    std::vector<Connection> clients;
    for (std::size_t k = 0; k < kClients; ++k) {
      auto c = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
      ASSERT_TRUE(c) << "client " << k << ": " << c.error().message << "; " << Ended(*p);
      (void)c->Send(kind == Held::kIdle ? Request("GET", "/check") : UnfinishedHead(),
                    Deadline(100ms));
      clients.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(Running(*p));
    std::size_t closed = 0;
    std::size_t unserved = 0;
    for (auto& c : clients) {
      const Seen seen = SeenNow(c, kind);
      closed += seen == Seen::kClosed ? 1U : 0U;
      unserved += seen == Seen::kUnserved ? 1U : 0U;
    }
    std::cout << name << ": " << closed << " of " << kClients << " closed by the server\n";
    EXPECT_LE(closed, may_run_short ? kMostClosed : 0U);
    EXPECT_EQ(unserved, 0U) << "idle clients neither answered nor closed";

    clients.clear();
    const auto left = Clock::now();
    EXPECT_TRUE(ServesAFreshConnection(Deadline(kAnswerBound)));
    std::cout << name << ": a fresh client answered in " << Millis(Clock::now() - left)
              << " ms once they left\n";
    ASSERT_TRUE(Running(*p));

    const auto lines = StopAndReadRoomLines(*p);
    std::size_t said_closed = 0;
    for (const auto& line : lines) {
      EXPECT_EQ(line.failed, kOutOfMemory);
      said_closed += line.closed.value_or(0);
    }
    EXPECT_LE(said_closed, may_run_short ? kMostClosed : 0U) << p->Stderr();
    std::cout << name << ": " << lines.size() << " lines on making room, " << said_closed
              << " closes told\n";
  }
}

TEST(ShortageDrill, KeepsWaitingConnectionsWithinTheMemoryItMayUse) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine would fill the cgroup by themselves";
#endif
  constexpr std::size_t kLimit = 48 * 1024 * 1024;
  constexpr std::size_t kClients = 800;
  constexpr std::size_t kSent = 60 * 1024;  // each, as a head that never ends: 47 MiB in all
  auto cgroup = ScratchCgroup::Make("memory");
  if (!cgroup) GTEST_SKIP() << "no memory cgroup of the drill's own: " << cgroup.error().message;
  ASSERT_TRUE(cgroup->LimitMemory(kLimit)) << "cannot limit the cgroup's memory";
  ASSERT_TRUE(RoomForClients(kClients + 64));

  std::string head = "GET /check HTTP/1.1\r\nHost: x\r\n";
  const std::string field = "a: " + std::string(995, 'b') + "\r\n";
  while (head.size() + field.size() <= kSent) head += field;

  ASSERT_TRUE(PortIsFree());
  // In the cgroup from its first instruction, so that it reads the limit that applies to it.
  StartOptions in_cgroup;
  in_cgroup.cgroup_procs = cgroup->Procs();
  auto p = MorvProcess::Start(MORV_BINARY, {"morv", "file"}, in_cgroup);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->WaitForStartup()) << p->Stdout() << p->Stderr();
  ASSERT_TRUE(Serve(2 * UsableCpus().size() + 1));

  std::vector<Connection> clients;
  for (std::size_t k = 0; k < kClients; ++k) {
    auto c = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
    ASSERT_TRUE(c) << "client " << k << ": " << c.error().message << "; " << Ended(*p);
    // One whose connection the server closes to make room sees the send fail.
    (void)c->Send(head, Deadline(500ms));
    clients.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(Running(*p)) << "killed for want of memory";
  EXPECT_TRUE(ServesAFreshConnection(Deadline(kAnswerBound)));
  // Room came from the oldest: the newest client is still there, and its head ends.
  auto last = clients.back().RoundTrip("\r\n");
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->result_int(), 200u);
  clients.clear();
  EXPECT_TRUE(ServesAFreshConnection());

  EXPECT_EQ(p->Stop().signal, SIGTERM) << "the server died";
  EXPECT_EQ(p->Stdout(), kStartupLine);
  std::vector<std::string> others;
  const auto lines = RoomLines(p->Stderr(), &others);
  EXPECT_EQ(others, std::vector<std::string>{});
  ASSERT_FALSE(lines.empty()) << "no line on making room";
  for (const auto& line : lines) EXPECT_GE(line.closed.value_or(0), 1u) << line.failed;
}

}  // namespace
}  // namespace tests::e2e
