// Drills of faults around the server: descriptors running out, clients that reset or never read,
// and standard output and error that are closed or have no reader. The server must live through
// each, hold on to nothing afterwards and go on serving.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/drill_support.hpp"
#include "tests/e2e/http_client.hpp"
#include "tests/e2e/morv_process.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;

// Starts a server, serves `warm_up` connections, then lowers its limit on open files to leave
// it a few for connections, and gives it many more clients than that at once, each with one
// request. An answered client is idle, so the server closes such clients to take the ones that
// wait: every client is answered while the limit holds.
void MakeRoomWhileStarved(std::size_t warm_up) {
  constexpr std::size_t kSpare = 16;  // descriptors left to the server for connections
  constexpr std::size_t kClients = 200;
  auto p = StartServer();
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(Serve(warm_up));
  // Lowered on the running server, so that it has exactly kSpare left however many it opened
  // to start.
  auto base = SettledOpenFiles(*p);
  ASSERT_TRUE(base);
  ASSERT_TRUE(CapOpenFiles(*p, *base + kSpare));

  // The kernel completes every connection, whether or not the server can take it.
  const auto begin = Clock::now();
  std::vector<std::optional<Connection>> clients;
  std::string failure;
  for (std::size_t k = 0; k < kClients; ++k) {
    // A dead server refuses: no point in retrying for long.
    auto c = Connection::Open("127.0.0.1", Deadline(1s));
    auto sent = c ? c->Send(Request("GET", "/check")) : c.error();
    if (!sent) {
      failure = "client " + std::to_string(k) + ": " + sent.error().message;
      break;
    }
    clients.emplace_back(std::move(*c));
  }
  ASSERT_TRUE(Running(*p));
  ASSERT_EQ(failure, "");

  // The clients keep their connections: room is made only by the server. An answered client
  // may find its connection closed afterwards, never before its answer.
  std::vector<bool> answered(kClients, false);
  std::size_t answers = 0;
  for (auto until = Deadline(20s); answers < kClients && Clock::now() < until && failure.empty();) {
    std::this_thread::sleep_for(20ms);
    for (std::size_t k = 0; k < kClients; ++k) {
      if (answered[k]) continue;
      auto r = clients[k]->Read(false, Clock::now());
      if (!r) {
        if (!TimedOut(r.error()) && failure.empty()) {
          failure = "client " + std::to_string(k) + ": " + r.error().message;
        }
        continue;
      }
      if (r->result_int() != 200 && failure.empty()) {
        failure = "a status of " + std::to_string(r->result_int());
      }
      answered[k] = true;
      ++answers;
    }
  }
  const auto took = Clock::now() - begin;
  std::cout << answers << " of " << kClients << " clients answered in " << Millis(took)
            << " ms with " << kSpare << " descriptors to spare\n";
  EXPECT_EQ(failure, "");
  EXPECT_EQ(answers, kClients);
  ASSERT_TRUE(Running(*p));
  EXPECT_TRUE(ServesAFreshConnection());

  // What it said meanwhile: that it made room, and no more than once a second.
  clients.clear();
  EXPECT_EQ(p->Stop().signal, SIGTERM);
  EXPECT_EQ(p->Stdout(), kStartupLine);
  std::vector<std::string> others;
  const auto lines = RoomLines(p->Stderr(), &others);
  EXPECT_EQ(others, std::vector<std::string>{});
  EXPECT_FALSE(lines.empty()) << "no line on making room";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count()) + 1) << p->Stderr();
  for (const auto& line : lines) {
    EXPECT_EQ(line.failed, kOutOfFiles);
    EXPECT_GE(line.closed.value_or(0), 1u) << "it took every client, so it closed some";
  }
}

TEST(FaultDrill, MakesRoomForEveryClientWhenDescriptorsRunOut) {
#ifdef MORV_VPTR_CHECKED
  constexpr bool kVptrChecked = true;
#else
  constexpr bool kVptrChecked = false;
#endif
  if (kVptrChecked) {
    GTEST_SKIP() << "UBSan's vptr check needs a free descriptor for each check it has not cached "
                    "(it probes memory through a pipe), so a starved program fails on it";
  }
#ifdef MORV_SANITIZED
  // Seen under ThreadSanitizer: 1 of 200 closed with no answer.
  GTEST_SKIP() << "every client is answered only when its request follows its connection "
                  "within moments; a sanitizer slows the server so that a newcomer still waiting "
                  "for its first request may be closed to make room for the others";
#endif
  struct Case {
    std::string_view name;
    std::size_t warm_up;
  } cases[] = {
      {"before its loops have all served a connection", 1},
      {"after each of its loops has served a connection", 2 * UsableCpus().size() + 1},
  };
  for (auto [name, warm_up] : cases) {
    SCOPED_TRACE(name);
    MakeRoomWhileStarved(warm_up);
  }
}

TEST(FaultDrill, LetsGoOfClientsThatResetOrNeverRead) {
  constexpr std::size_t kPipelined = 10'000;
  std::string pipelined;
  for (std::size_t k = 0; k < kPipelined; ++k) pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  auto p = StartServer();
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(Serve(2 * UsableCpus().size() + 1));
  auto before = SettledOpenFiles(*p);
  ASSERT_TRUE(before);

  // Each case leaves its clients with the server, then ends them: the count of descriptors
  // after tells what the server forgot to close.
  auto held_by_server = [&](std::size_t n) {
    std::size_t now = WaitForOpenFiles(*p, *before + n, true);
    ASSERT_GE(now, *before + n) << "the server holds " << now << " descriptors, " << *before
                                << " before the clients came";
  };
  struct Case {
    std::string_view name;
    std::function<void()> drill;
  } cases[] = {
      {"a reset before the first byte",
       [&] {
         std::vector<Connection> c;
         ASSERT_TRUE(OpenSending(50, "", c));
         for (auto& k : c) k.Abort();
       }},
      {"a reset in the middle of a request head",
       [&] {
         std::vector<Connection> c;
         ASSERT_TRUE(OpenSending(50, "GET / HTTP/1.1\r\nHost: x\r\nX-Half: ", c));
         held_by_server(50);
         std::this_thread::sleep_for(100ms);
         for (auto& k : c) k.Abort();
       }},
      {"a reset in the middle of the responses",
       [&] {
         std::vector<Connection> c;
         ASSERT_TRUE(OpenSending(10, pipelined, c));
         for (auto& k : c) {
           auto r = k.Read();
           ASSERT_TRUE(r) << r.error().message;
           ExpectSharePage(*r);
         }
         held_by_server(10);
         for (auto& k : c) k.Abort();
       }},
      {"clients that never read",
       [&] {
         std::vector<Connection> c;
         ASSERT_TRUE(OpenSending(5, pipelined, c));
         held_by_server(5);
         std::this_thread::sleep_for(500ms);
         // The server is stuck writing to each, and serves others all the same.
         EXPECT_TRUE(ServesAFreshConnection());
         c.clear();
       }},
  };
  for (const auto& [name, drill] : cases) {
    SCOPED_TRACE(name);
    drill();
    if (HasFatalFailure()) return;
    std::size_t after = WaitForOpenFiles(*p, *before, false);
    EXPECT_EQ(after, *before) << "descriptors the server still holds";
    EXPECT_TRUE(ServesAFreshConnection());
  }
  ExpectCleanStop(*p);
}

TEST(FaultDrill, ServesWithStandardOutputAndErrorClosedOrWithoutAReader) {
  struct Case {
    std::string_view name;
    std::string binary;
    StartOptions options;
    bool faulty;  // its "/" handler fails, which writes a line on standard error
  } cases[] = {
      {"both closed", MORV_BINARY, {Sink::kClosed, Sink::kClosed}, false},
      {"both closed, with handler faults",
       MORV_BROKEN_BINARY,
       {Sink::kClosed, Sink::kClosed},
       true},
      {"standard output without a reader", MORV_BINARY, {Sink::kHungUp, Sink::kPipe}, false},
      {"both without a reader, with handler faults",
       MORV_BROKEN_BINARY,
       {Sink::kHungUp, Sink::kHungUp},
       true},
  };
  for (const auto& [name, binary, options, faulty] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(PortIsFree());
    auto p = MorvProcess::Start(binary, {"morv", "file"}, options);
    ASSERT_TRUE(p) << p.error().message;
    // No start-up line to wait for: the connection is retried until the server listens.
    auto kept = Connection::Open("127.0.0.1");
    ASSERT_TRUE(kept) << kept.error().message;
    auto first = kept->RoundTrip(Request("GET", "/check"));
    ASSERT_TRUE(first) << first.error().message;
    ExpectEmptyFile(*first);
    for (int k = 0; k < 3; ++k) {
      auto c = Connection::Open("127.0.0.1");
      ASSERT_TRUE(c) << c.error().message;
      if (faulty) {
        auto sent = c->Send(Request("GET", "/"));
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_TRUE(c->ClosedByPeer());
      } else {
        auto page = c->RoundTrip(Request("GET", "/"));
        ASSERT_TRUE(page) << page.error().message;
        ExpectSharePage(*page);
      }
      auto again = kept->RoundTrip(Request("GET", "/check"));
      ASSERT_TRUE(again) << again.error().message;
      ExpectEmptyFile(*again);
      EXPECT_TRUE(ServesAFreshConnection());
    }
    EXPECT_EQ(p->Stop().signal, SIGTERM) << "the server died";
    if (options.err == Sink::kPipe) {
      EXPECT_EQ(p->Stderr(), "");
    }
  }
}

}  // namespace
}  // namespace tests::e2e
