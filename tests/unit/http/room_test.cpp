// Who yields when room must be made: what a connection waits for at each step, the waiting lists
// of the loops, and the room shared by them.

#include "platform/http/room/room.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <deque>
#include <memory_resource>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/http/loop/loop_state.hpp"
#include "platform/http/loop/steps.hpp"
#include "platform/http/loop/waiting.hpp"
#include "platform/http/room/memory_reserve.hpp"

namespace platform::http {
namespace {

const auto kOutOfFiles = make_error_code(boost::system::errc::too_many_files_open);

// A waiter that notes when it is made to yield, as a connection closes its stream.
struct Named final : Waiter {
  explicit Named(std::string n, std::string* log) : name(std::move(n)), yielded(log) {}
  bool Close(Wait /*kind*/) override {
    if (busy) return false;
    yielded->append(name);
    return true;
  }
  bool busy = false;  // its client has sent more
  std::string name;
  std::string* yielded;
};

TEST(WaitingList, YieldsTheLongestWaitingOfEachKindAndForgetsThoseThatLeave) {
  std::string yielded;
  std::deque<Named> w;
  for (const char* n : {"a", "b", "c", "d", "e"}) w.emplace_back(n, &yielded);
  WaitingList list;
  list.Enter(w[0], Wait::kUnfinished);
  list.Enter(w[1], Wait::kIdle);
  list.Enter(w[2], Wait::kIdle);
  list.Enter(w[3], Wait::kUnfinished);
  list.Enter(w[4], Wait::kIdle);
  list.Enter(w[0], Wait::kUnfinished);  // still waiting for the same: keeps its place
  list.Enter(w[1], Wait::kIdle);
  list.Leave(w[2]);               // its request is being handled
  list.Enter(w[3], Wait::kIdle);  // answered, then parked: idle from now on
  EXPECT_EQ(list.Waiting(Wait::kIdle).count, 3U);
  EXPECT_EQ(list.Waiting(Wait::kUnfinished).count, 1U);

  w[1].busy = true;  // about to be served: passed over, and then behind the others
  EXPECT_EQ(list.Close(Wait::kIdle, 2), 2U);
  EXPECT_EQ(yielded, "ed");
  EXPECT_EQ(list.Close(Wait::kIdle, 5), 0U);
  EXPECT_EQ(list.Close(Wait::kUnfinished, 5), 1U);
  EXPECT_EQ(yielded, "eda");
  w[1].busy = false;
  EXPECT_EQ(list.Close(Wait::kIdle, 5), 1U);
  EXPECT_EQ(yielded, "edab");
  EXPECT_EQ(list.Waiting(Wait::kIdle).count + list.Waiting(Wait::kUnfinished).count, 0U);
}

// At each step of a connection, what it waits on its client for decides whether it may be
// closed to make room, and in which turn; while a request of its is handled, it may not.
TEST(ConnectionSteps, WaitOnTheirClientsAtEveryStepButHandling) {
  using namespace connection;
  CountedMemory memory{SystemBackedMemory()};
  RequestPool pool{memory};
  const auto judged = [&pool] { return Judged{pool.Take()}; };
  const std::optional<Wait> kNone;
  struct Case {
    const char* name;
    std::optional<Wait> waits;
    std::optional<Wait> want;
  } cases[] = {
      {"parked before its first request", WaitsOn(Parked{false}), Wait::kUnfinished},
      {"parked after an answer", WaitsOn(Parked{true}), Wait::kIdle},
      {"reading the rest of a head", WaitsOn(Step{HeadToRead{}}), Wait::kUnfinished},
      {"reading a body", WaitsOn(Step{BodyToRead{judged()}}), Wait::kUnfinished},
      {"handling a request read whole", WaitsOn(Step{ToAnswer{judged()}}), kNone},
      {"sending what the stream did not take", WaitsOn(Step{AnswerToSend{judged(), 0}}),
       Wait::kStalled},
      {"sending a refusal", WaitsOn(Step{Refusal{boost::beast::http::status::bad_request, false}}),
       Wait::kStalled},
      {"closing", WaitsOn(Step{Closing{}}), Wait::kClosing},
      {"answered", WaitsOn(Step{Answered{}}), kNone},
      {"ended", WaitsOn(Step{Ended{}}), kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(c.waits, c.want) << c.name;
}

// Loops whose waiting lists hold `idle`, `unfinished`, `closing` and `stalled` waiters, named by
// loop and kind.
struct Loops {
  // The waiters begin to wait in turn, a loop after another, so that every loop's span of time
  // is the same; a kind after another, in the order of the arguments.
  Loops(const std::vector<std::size_t>& idle, const std::vector<std::size_t>& unfinished,
        std::vector<std::size_t> closing = {}, std::vector<std::size_t> stalled = {})
      : contexts(idle.size()) {
    closing.resize(idle.size());
    stalled.resize(idle.size());
    const std::array<std::pair<Wait, const std::vector<std::size_t>*>, 4> all = {
        {{Wait::kIdle, &idle},
         {Wait::kUnfinished, &unfinished},
         {Wait::kClosing, &closing},
         {Wait::kStalled, &stalled}}};
    for (const auto& [kind, counts] : all) {
      for (std::size_t k = 0, left = 1; left > 0; ++k) {
        left = 0;
        for (std::size_t i = 0; i < contexts.size(); ++i) {
          if (k >= (*counts)[i]) continue;
          ++left;
          auto& n = waiters.emplace_back(std::to_string(i) + Letter(kind) + ",", &yielded);
          loop_of.push_back(i);
          LoopState::Of(contexts[i].get_executor()).waiting.Enter(n, kind);
        }
      }
    }
  }
  ~Loops() {
    for (std::size_t k = 0; k < waiters.size(); ++k) {
      LoopState::Of(contexts[loop_of[k]].get_executor()).waiting.Leave(waiters[k]);
    }
  }
  // Runs what the loops were asked to do, as often as asked.
  void Run() {
    for (auto& c : contexts) {
      c.restart();
      c.poll();
    }
  }
  static char Letter(Wait kind) {
    switch (kind) {
      case Wait::kIdle:
        return 'i';
      case Wait::kUnfinished:
        return 'u';
      case Wait::kClosing:
        return 'c';
      case Wait::kStalled:
        return 's';
    }
    return '?';
  }
  // How many of each loop's waiters of `kind` yielded.
  std::vector<std::size_t> Yielded(char kind) const {
    std::vector<std::size_t> n(contexts.size());
    for (std::size_t at = 0; at < yielded.size(); at = yielded.find(',', at) + 1) {
      if (yielded[at + 1] == kind) ++n[static_cast<std::size_t>(yielded[at] - '0')];
    }
    return n;
  }

  std::vector<EventLoop> contexts;
  std::deque<Named> waiters;
  std::vector<std::size_t> loop_of;  // each waiter's
  std::string yielded;
};

TEST(ShareByAge, TakesFromEachLoopWhatItHoldsOfTheLongestWaiting) {
  const auto now = WaitClock::now();
  const auto ago = [now](int ms) { return now - std::chrono::milliseconds(ms); };
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<WaitingList::Seen> loops;
    std::vector<std::size_t> want;
  } cases[] = {
      {"over the same span: in proportion",
       16,
       {{30, ago(100), ago(0)}, {10, ago(100), ago(0)}},
       {12, 4}},
      {"a loop whose longest began late gives none of the oldest",
       16,
       {{100, ago(1000), ago(0)}, {100, ago(1000), ago(0)}, {6, ago(300), ago(0)}},
       {8, 8, 0}},
      {"half the span: the older half of each",
       10,
       {{10, ago(100), ago(0)}, {10, ago(100), ago(0)}},
       {5, 5}},
      {"one loop's whole span is older than the other's",
       8,
       {{8, ago(1000), ago(900)}, {8, ago(100), ago(0)}},
       {8, 0}},
      {"spans that end long before now: by when they end, not by now",
       4,
       {{4, ago(2000), ago(1900)}, {4, ago(1950), ago(1850)}},
       {3, 1}},
      {"fewer than asked: all of them",
       16,
       {{3, ago(10), ago(0)}, {0, ago(0), ago(0)}, {2, ago(5), ago(0)}},
       {3, 0, 2}},
      {"none waits", 16, {{0, ago(0), ago(0)}, {0, ago(0), ago(0)}}, {0, 0}},
      {"all began at once: as many as asked", 4, {{6, now, now}, {2, now, now}}, {4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> take(c.loops.size(), 99);
    std::size_t want = 0;
    for (const std::size_t k : c.want) want += k;
    EXPECT_EQ(ShareByAge(c.n, c.loops, now, take).total, want);
    EXPECT_EQ(take, c.want);
  }
}

// How a batch is shared among loops is ShareByAge's; here, on one loop, the kinds and the batch.
TEST(Room, ClosesABatchOfEachKindInTurn) {
  static_assert(Room::kBatch == 16);
  struct Case {
    const char* name;
    std::size_t idle, unfinished, closing, stalled;
    std::size_t want_idle, want_unfinished, want_closing, want_stalled;
  } cases[] = {
      {"idle enough", 30, 5, 5, 5, 16, 0, 0, 0},
      {"too few idle: the rest unfinished", 4, 40, 5, 5, 4, 12, 0, 0},
      {"too few of those: the rest closing", 4, 4, 40, 5, 4, 4, 8, 0},
      {"too few of those: the rest stalled", 4, 4, 4, 40, 4, 4, 4, 4},
      {"fewer than a batch in all", 3, 3, 3, 3, 3, 3, 3, 3},
      {"nothing to close", 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loops loops({c.idle}, {c.unfinished}, {c.closing}, {c.stalled});
    Room room(loops.contexts, 8080, 1 << 20);
    EXPECT_EQ(room.ForNewcomer(kOutOfFiles),
              c.want_idle + c.want_unfinished + c.want_closing + c.want_stalled);
    loops.Run();
    EXPECT_EQ(loops.Yielded('i'), std::vector<std::size_t>{c.want_idle});
    EXPECT_EQ(loops.Yielded('u'), std::vector<std::size_t>{c.want_unfinished});
    EXPECT_EQ(loops.Yielded('c'), std::vector<std::size_t>{c.want_closing});
    EXPECT_EQ(loops.Yielded('s'), std::vector<std::size_t>{c.want_stalled});
  }
}

TEST(Room, ClosesNoneThatHasWaitedLessThanAnyItLeaves) {
  using namespace std::chrono_literals;
  // Loop 0's longest began first, the rest of its waiters last: all of loop 1's have waited
  // longer than those, though loop 0 seems to hold the older ones.
  std::vector<EventLoop> contexts(2);
  std::string yielded;
  std::array<std::deque<Named>, 2> waiters;
  const auto enter = [&](std::size_t loop, std::size_t n, const char* name) {
    for (std::size_t k = 0; k < n; ++k) {
      LoopState::Of(contexts[loop].get_executor())
          .waiting.Enter(waiters[loop].emplace_back(name, &yielded), Wait::kIdle);
    }
  };
  enter(0, 1, "first,");
  std::this_thread::sleep_for(50ms);
  enter(1, 20, "older,");
  std::this_thread::sleep_for(50ms);
  enter(0, 20, "newer,");
  Room room(contexts, 8080, 1 << 20);
  ASSERT_TRUE(room.ForNewcomer(kOutOfFiles));
  for (auto& c : contexts) c.poll();
  EXPECT_EQ(yielded.find("newer"), std::string::npos) << yielded;
  EXPECT_NE(yielded.find("first"), std::string::npos) << yielded;
  for (std::size_t loop = 0; loop < 2; ++loop) {
    for (auto& n : waiters[loop]) LoopState::Of(contexts[loop].get_executor()).waiting.Leave(n);
  }
}

TEST(Room, AsksForOneBatchAtATime) {
  Loops loops({20, 20}, {0, 0});
  Room room(loops.contexts, 8080, 1 << 20);
  EXPECT_EQ(room.ForNewcomer(kOutOfFiles), 16U);
  EXPECT_EQ(room.ForNewcomer(kOutOfFiles), std::nullopt)
      << "the loops have yet to close the first batch";
  loops.Run();
  EXPECT_EQ(room.ForNewcomer(kOutOfFiles), 16U);
}

// Each time the memory reserve is given back, as operator new's handler does when an allocation
// would fail, memory ran short: room is made once for it, however long the reserve takes to be
// whole again, and once more for an allocation that fails with nothing left to give.
TEST(Room, MakesRoomOnceEachTimeMemoryRunsShort) {
  using namespace std::chrono_literals;
  MemoryReserve::Install();
  const std::new_handler give_back = std::get_new_handler();
  ASSERT_NE(give_back, nullptr);
  Loops loops({100}, {0});
  Room room(loops.contexts, 8080, 1 << 20);
  const auto closed = [&] {
    room.WatchReserve();
    loops.Run();
    return loops.Yielded('i')[0];
  };
  EXPECT_EQ(closed(), 0U) << "memory has not run short";

  testing::internal::CaptureStderr();
  give_back();
  EXPECT_EQ(closed(), Room::kBatch);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "http: out of memory; closed 16 waiting connections to make room\n");
  EXPECT_EQ(closed(), Room::kBatch) << "room made twice for one shortage";

  EXPECT_THROW(give_back(), std::bad_alloc) << "given back with nothing held";
  EXPECT_EQ(closed(), Room::kBatch);
  room.RanShort();  // for the allocation that failed
  EXPECT_EQ(closed(), 2 * Room::kBatch);

  // A while after the shortage, the reserve is taken back as memory allows, to be given again.
  std::this_thread::sleep_for(1100ms);
  testing::internal::CaptureStderr();
  EXPECT_EQ(closed(), 2 * Room::kBatch);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "http: out of memory; closed 17 waiting connections to make room\n")
      << "the line, a second later, counts the connection refused for its allocation";
  give_back();
  EXPECT_EQ(closed(), 3 * Room::kBatch);
}

// The waiters are on one loop, so that how many close is not the age shares' to round.
TEST(Room, MakesRoomOnceTheLoopsBuffersTogetherPassTheBoundAsManyAsHoldTheExcess) {
  struct Case {
    const char* name;
    std::size_t waiting;
    std::size_t each_loop_holds;  // of two loops
    std::size_t want_closed;
  } cases[] = {
      {"within the bound", 80, 50'000, 0},
      // 120,000 held by 80, 1,500 each: the excess of 20,000 is 14 of them; a batch at least.
      {"a little over: a batch", 80, 60'000, 16},
      // 200,000 held by 800, 250 each: the excess of 100,000 is 400 of them.
      {"far over: as many as hold the excess", 800, 100'000, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loops loops({c.waiting, 0}, {0, 0});
    Room room(loops.contexts, 8080, 100'000);
    auto& first = LoopState::Of(loops.contexts[0].get_executor()).memory;
    auto& second = LoopState::Of(loops.contexts[1].get_executor()).memory;
    void* a = first.allocate(c.each_loop_holds);
    void* b = second.allocate(c.each_loop_holds);
    EXPECT_EQ(room.Passed(), c.want_closed > 0);
    loops.Run();
    const auto closed = loops.Yielded('i');
    EXPECT_NEAR(static_cast<double>(closed[0]), static_cast<double>(c.want_closed), 1);
    first.deallocate(a, c.each_loop_holds);
    second.deallocate(b, c.each_loop_holds);
    EXPECT_FALSE(room.Passed());
  }
}

}  // namespace
}  // namespace platform::http
