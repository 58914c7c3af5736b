// Who yields when room must be made: the waiting lists of the loops, and the room shared by them.

#include "platform/http/room.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <deque>
#include <memory_resource>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/http/loop_state.hpp"
#include "platform/http/waiting.hpp"

namespace platform::http {
namespace {

const auto kOutOfFiles = make_error_code(boost::system::errc::too_many_files_open);

// A waiter that notes when it is made to yield, as a connection closes its stream.
struct Named final : Waiter {
  explicit Named(std::string n, std::string* log) : name(std::move(n)), yielded(log) {}
  bool Yield() override {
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
  list.Leave(w[2]);                     // its request is being handled
  list.Enter(w[3], Wait::kIdle);        // answered, then parked: idle from now on
  EXPECT_EQ(list.Count(Wait::kIdle), 3U);
  EXPECT_EQ(list.Count(Wait::kUnfinished), 1U);

  w[1].busy = true;  // about to be served: passed over, and then behind the others
  EXPECT_EQ(list.Yield(Wait::kIdle, 2), 2U);
  EXPECT_EQ(yielded, "ed");
  EXPECT_EQ(list.Yield(Wait::kIdle, 5), 0U);
  EXPECT_EQ(list.Yield(Wait::kUnfinished, 5), 1U);
  EXPECT_EQ(yielded, "eda");
  w[1].busy = false;
  EXPECT_EQ(list.Yield(Wait::kIdle, 5), 1U);
  EXPECT_EQ(yielded, "edab");
  EXPECT_EQ(list.Count(Wait::kIdle) + list.Count(Wait::kUnfinished), 0U);
}

// Loops whose waiting lists hold `idle` and `unfinished` waiters, named by loop and place.
struct Loops {
  Loops(const std::vector<std::size_t>& idle, const std::vector<std::size_t>& unfinished)
      : contexts(idle.size()) {
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      auto& list = LoopState::Of(contexts[i].get_executor()).waiting;
      for (std::size_t k = 0; k < idle[i] + unfinished[i]; ++k) {
        auto& n = waiters.emplace_back(std::to_string(i) + (k < idle[i] ? "i" : "u") + ",",
                                       &yielded);
        list.Enter(n, k < idle[i] ? Wait::kIdle : Wait::kUnfinished);
      }
    }
  }
  ~Loops() {
    for (auto& c : contexts) {
      auto& list = LoopState::Of(c.get_executor()).waiting;
      for (auto& n : waiters) list.Leave(n);
    }
  }
  void Run() {
    for (auto& c : contexts) c.poll();
  }
  // How many of each loop's waiters of `kind` yielded.
  std::vector<std::size_t> Yielded(char kind) const {
    std::vector<std::size_t> n(contexts.size());
    for (std::size_t at = 0; at < yielded.size(); at = yielded.find(',', at) + 1) {
      if (yielded[at + 1] == kind) ++n[static_cast<std::size_t>(yielded[at] - '0')];
    }
    return n;
  }

  std::vector<boost::asio::io_context> contexts;
  std::deque<Named> waiters;
  std::string yielded;
};

TEST(Room, ClosesABatchIdleFirstInProportionToWhatEachLoopHas) {
  static_assert(Room::kBatch == 16);
  struct Case {
    const char* name;
    std::vector<std::size_t> idle, unfinished;
    std::vector<std::size_t> want_idle, want_unfinished;
  } cases[] = {
      {"idle enough in every loop", {30, 10}, {5, 5}, {12, 4}, {0, 0}},
      {"too few idle: the rest unfinished", {3, 1}, {20, 20}, {3, 1}, {6, 6}},
      {"one loop has them all", {0, 40}, {9, 0}, {0, 16}, {0, 0}},
      {"fewer than a batch in all", {1, 2}, {0, 3}, {1, 2}, {0, 3}},
      {"the rest of the rounding to the largest remainder", {2, 9, 9}, {0, 0, 0}, {2, 7, 7},
       {0, 0, 0}},
      {"nothing to close", {0, 0}, {0, 0}, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loops loops(c.idle, c.unfinished);
    Room room(loops.contexts, 8080, 1 << 20);
    const auto asked = room.ForNewcomer(kOutOfFiles);
    ASSERT_TRUE(asked);
    std::size_t want = 0;
    for (std::size_t i = 0; i < c.idle.size(); ++i) want += c.want_idle[i] + c.want_unfinished[i];
    EXPECT_EQ(*asked, want);
    loops.Run();
    EXPECT_EQ(loops.Yielded('i'), c.want_idle);
    EXPECT_EQ(loops.Yielded('u'), c.want_unfinished);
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

TEST(Room, MakesRoomOnceTheLoopsBuffersTogetherPassTheBoundAsManyAsHoldTheExcess) {
  Loops loops({40, 40}, {0, 0});
  Room room(loops.contexts, 8080, 100'000);
  auto& first = LoopState::Of(loops.contexts[0].get_executor()).memory;
  auto& second = LoopState::Of(loops.contexts[1].get_executor()).memory;
  void* a = first.allocate(60'000);
  EXPECT_FALSE(room.ForMemory());
  void* b = second.allocate(60'000);
  EXPECT_TRUE(room.OverMemory());
  // 120,000 held by 80 waiting, 1,500 each: the excess of 20,000 is 14 of them, and a batch at
  // least.
  EXPECT_TRUE(room.ForMemory());
  loops.Run();
  EXPECT_EQ(loops.Yielded('i'), (std::vector<std::size_t>{8, 8}));
  Loops more({400, 400}, {0, 0});
  Room other(more.contexts, 8080, 100'000);
  auto& third = LoopState::Of(more.contexts[0].get_executor()).memory;
  void* c = third.allocate(200'000);
  // 200,000 held by 800, 250 each: the excess of 100,000 is 400 of them.
  EXPECT_TRUE(other.ForMemory());
  more.Run();
  const auto yielded = more.Yielded('i');
  EXPECT_NEAR(static_cast<double>(yielded[0] + yielded[1]), 400, 2);
  third.deallocate(c, 200'000);
  EXPECT_FALSE(other.ForMemory());
  first.deallocate(a, 60'000);
  second.deallocate(b, 60'000);
}

}  // namespace
}  // namespace platform::http
