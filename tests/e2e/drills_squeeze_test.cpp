// Squeeze drill: memory runs out under a bound on the server's address space while it holds many
// unfinished large heads, serves ordinary requests and answers clients that read slowly. An
// allocation that fails in a connection is a shortage like any other: room is made and counted
// on standard error; a connection whose answer has not begun gets a 503 (a head over the limit
// its 431) and is closed the lingering way, so that its client reads that answer and then the
// end; and an answer that has begun is never cut.

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <stop_token>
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

// Each holds a large head it never ends: 90 MiB in all, where the bound leaves room for a few
// dozen.
constexpr std::size_t kHolders = 1500;
constexpr std::size_t kHeld = 60 * 1024;
constexpr std::size_t kSlowReaders = 4;
constexpr std::size_t kAskers = 2;  // of ordinary requests, one connection for each
// Past the server's address space once it has started, which holds the reserve it gives back when
// memory runs short: room for a few dozen large heads.
constexpr std::size_t kMoreAddressSpace = 4 * 1024 * 1024;
// Far above what one answer takes while the server makes room.
constexpr auto kAnswerBound = 5s;

// What the clients of one kind saw.
struct Tally {
  std::size_t answered = 0;     // whole answers
  std::size_t unavailable = 0;  // 503s
  std::size_t closed = 0;       // connections that the server closed, those with a 503 among them
  std::size_t timed_out = 0;    // waits for an answer that the deadline ended
  std::size_t open = 0;         // connections the server still held at the end
  std::vector<std::string> faults;  // resets, cut answers and wrong ones

  void Add(const Tally& t) {
    answered += t.answered;
    unavailable += t.unavailable;
    closed += t.closed;
    timed_out += t.timed_out;
    open += t.open;
    faults.insert(faults.end(), t.faults.begin(), t.faults.end());
  }
};

// The end of a connection that waited for an answer: a close where an answer would begin is
// clean; a reset, or a close inside an answer, cuts what the client was sent.
bool CleanEnd(const platform::Error& e) {
  return e.code == boost::system::errc::connection_aborted;
}

// Counts a failed read of `t`'s client: clean closes and time-outs; the rest are faults.
void CountFailedRead(const platform::Error& e, std::string_view who, Tally& t) {
  if (CleanEnd(e)) {
    ++t.closed;
  } else if (TimedOut(e)) {
    ++t.timed_out;
  } else {
    t.faults.push_back(std::string(who) + ": " + e.message);
  }
}

// Counts a 503: after it the connection ends, cleanly, before `deadline`.
void CountUnavailable(Connection& c, std::string_view who, Tally& t,
                      Clock::time_point deadline = Deadline(kAnswerBound)) {
  ++t.unavailable;
  ++t.closed;
  auto after = c.Read(false, deadline);
  if (after || !CleanEnd(after.error())) {
    t.faults.push_back(
        std::string(who) + ": no clean close after a 503: " +
        (after ? "status " + std::to_string(after->result_int()) : after.error().message));
  }
}

// Asks for the share page many times over, pipelined, and reads the answers one at a time with
// a pause after each while `squeezing`, so that the server is all the while in the middle of
// answering; then reads the rest of what it asked for.
Tally ReadSlowly(const std::stop_token& squeezing) {
  constexpr std::size_t kBatch = 100;
  constexpr std::size_t kMostAhead = 500;  // asked for and not yet read
  std::string batch;
  for (std::size_t k = 0; k < kBatch; ++k) batch += Request("GET", "/");
  Tally t;
  auto c = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
  if (!c) {
    t.faults.push_back("slow reader: " + c.error().message);
    return t;
  }
  std::size_t asked = 0;
  bool sending = true;
  for (std::size_t got = 0;; ++got) {
    // A send fails once the server has closed and stopped draining: the answers it sent before
    // are still there to read.
    if (sending && !squeezing.stop_requested() && asked - got < kMostAhead) {
      sending = c->Send(batch, Deadline(kAnswerBound)).has_value();
      if (sending) asked += kBatch;
    }
    if (got == asked) break;
    const std::string who =
        "slow reader, answer " + std::to_string(got) + " of " + std::to_string(asked);
    auto r = c->Read(false, Deadline(kAnswerBound));
    if (!r) {
      if (TimedOut(r.error())) {
        t.faults.push_back(who + ": no answer in time");
      } else {
        CountFailedRead(r.error(), who, t);
      }
      break;
    }
    if (r->result_int() == 503) {
      CountUnavailable(*c, who, t);
      break;
    }
    if (r->result_int() != 200 || r->body() != SharePage()) {
      t.faults.push_back(who + ": status " + std::to_string(r->result_int()) + ", " +
                         std::to_string(r->body().size()) + " bytes");
      break;
    }
    ++t.answered;
    if (!squeezing.stop_requested()) std::this_thread::sleep_for(1ms);
  }
  return t;
}

// Asks for the share page and the file in turn, each on a fresh connection, while `squeezing`.
Tally AskOrdinary(const std::stop_token& squeezing) {
  Tally t;
  for (std::size_t k = 0; !squeezing.stop_requested(); ++k) {
    const bool page = k % 2 == 0;
    const std::string who = std::string("ordinary request ") + (page ? "for /" : "for /check");
    auto c = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
    if (!c) {
      t.faults.push_back(who + ": " + c.error().message);
      break;
    }
    auto r = c->RoundTrip(Request("GET", page ? "/" : "/check"), false, Deadline(kAnswerBound));
    if (!r) {
      CountFailedRead(r.error(), who, t);
    } else if (r->result_int() == 503) {
      CountUnavailable(*c, who, t);
    } else if (r->result_int() == 200 && r->body() == (page ? SharePage() : "")) {
      ++t.answered;
    } else {
      t.faults.push_back(who + ": status " + std::to_string(r->result_int()) + ", " +
                         std::to_string(r->body().size()) + " bytes");
    }
    std::this_thread::sleep_for(1ms);
  }
  return t;
}

// Counts what the holders saw: a 503, the end, or nothing yet.
Tally SeenByHolders(std::vector<Connection>& holders) {
  Tally t;
  for (auto& h : holders) {
    auto r = h.Read(false, Clock::now());
    if (!r) {
      if (TimedOut(r.error())) {
        ++t.open;
        continue;
      }
      // A reset ends a holder with nothing unread: it is a close all the same.
      ++t.closed;
      if (!CleanEnd(r.error()) && r.error().code != boost::system::errc::connection_reset) {
        t.faults.push_back("holder: " + r.error().message);
      }
    } else if (r->result_int() == 503) {
      CountUnavailable(h, "holder", t, Clock::now());  // its end came long ago
    } else {
      t.faults.push_back("holder: status " + std::to_string(r->result_int()));
    }
  }
  return t;
}

void Print(std::string_view who, const Tally& t) {
  std::cout << who << ": " << t.answered << " answered, " << t.unavailable << " 503s, " << t.closed
            << " closed by the server, " << t.timed_out << " timed out, " << t.open
            << " still open, " << t.faults.size() << " faults\n";
}

TEST(SqueezeDrill, AnswersWholeAndCountsEveryCloseWhenMemoryRunsOut) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory leaves no sense in a bound on the address space";
#endif
  ASSERT_TRUE(RoomForClients(kHolders + kSlowReaders + kAskers + 64));
  ASSERT_FALSE(SharePage().empty());
  const std::string held = UnfinishedHead(kHeld, 1000);
  const std::string too_large = UnfinishedHead(70 * 1024, 1000) + "\r\n";

  auto p = StartServer();
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(CapAddressSpace(*p, kMoreAddressSpace));

  std::vector<Tally> readers(kSlowReaders), askers(kAskers);
  std::vector<std::jthread> threads;  // stopped and joined however the drill ends
  threads.reserve(kSlowReaders + kAskers);
  for (auto& t : readers) {
    threads.emplace_back(
        [out = &t](const std::stop_token& squeezing) { *out = ReadSlowly(squeezing); });
  }
  for (auto& t : askers) {
    threads.emplace_back(
        [out = &t](const std::stop_token& squeezing) { *out = AskOrdinary(squeezing); });
  }

  const auto begin = Clock::now();
  std::vector<Connection> holders;
  holders.reserve(kHolders);
  for (std::size_t k = 0; k < kHolders; ++k) {
    auto c = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
    ASSERT_TRUE(c) << "holder " << k << ": " << c.error().message << "; " << Running(*p).message();
    // Taken by the kernel while the server cannot take it; the server may close it before it
    // has read all of it.
    (void)c->Send(held, Deadline(10ms));
    holders.push_back(std::move(*c));
    // Spread over some seconds, so that memory runs short all the while the others are served.
    std::this_thread::sleep_for(2ms);
  }
  std::cout << kHolders << " holders in " << Millis(Clock::now() - begin) << " ms\n";
  // While the memory is taken by the holders the server has taken in, heads over the limit are
  // refused as they would be with memory to spare.
  const struct {
    std::string head;
    unsigned status;
  } over_limit[] = {{too_large, 431},
                    {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414}};
  for (const auto& [head, status] : over_limit) {
    auto refused = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
    ASSERT_TRUE(refused) << refused.error().message;
    auto answer = refused->RoundTrip(head, false, Deadline(kAnswerBound));
    EXPECT_TRUE(answer) << answer.error().message;
    if (answer) {
      EXPECT_EQ(answer->result_int(), status) << "a head over the limit";
    }
  }
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) t.join();
  std::cout << "squeezed for " << Millis(Clock::now() - begin) << " ms\n";
  ASSERT_TRUE(Running(*p));

  // The closes of the last second are told a second after the line before.
  std::this_thread::sleep_for(1500ms);
  const Tally by_holders = SeenByHolders(holders);
  Tally reading, asking, all;
  for (const auto& t : readers) reading.Add(t);
  for (const auto& t : askers) asking.Add(t);
  Print("holders", by_holders);
  Print("slow readers", reading);
  Print("ordinary requests", asking);
  for (const Tally& t : {by_holders, reading, asking}) all.Add(t);
  EXPECT_EQ(all.faults, std::vector<std::string>{}) << "resets, cut answers or wrong ones";
  EXPECT_GT(asking.answered, 0u) << "no ordinary request was answered";

  holders.clear();
  EXPECT_TRUE(ServesAFreshConnection(Deadline(kAnswerBound))) << "once the holders have left";
  EXPECT_EQ(p->Stop().signal, SIGTERM) << "the server died";
  EXPECT_EQ(p->Stdout(), kStartupLine);
  std::vector<std::string> others;
  const auto lines = RoomLines(p->Stderr(), &others);
  EXPECT_EQ(others, std::vector<std::string>{}) << "a shortage is no fault";
  std::size_t told = 0;
  for (const auto& line : lines) told += line.closed.value_or(0);
  std::cout << lines.size() << " lines on making room, " << told << " closes told\n";
  EXPECT_GE(told, all.closed) << "every connection the server closed is told";
}

}  // namespace
}  // namespace tests::e2e
