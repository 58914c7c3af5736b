#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/loop/event_loop.hpp"
#include "platform/http/loop/memory_bound.hpp"
#include "platform/http/loop/waiting.hpp"

namespace platform::http {

class LoopState;

// How `n` connections to close are shared among loops whose waiters of one kind are `loops`, so
// that those that have waited longest go first wherever they are. A loop tells only how many
// wait and when its longest and its shortest began, so the others are taken to have begun
// evenly between:
// each loop's share is what it holds of those that began before a cutoff, the earliest that
// gives `n` in all. Where a loop's waiters did not begin evenly, it holds fewer than its share
// that began before the cutoff, and closes only those: the batch falls short rather than close
// one that has waited less. Sets the shares in `take`, one a loop.
struct Shares {
  std::size_t total;                   // of the shares
  WaitClock::time_point began_before;  // the cutoff
};
[[nodiscard]] Shares ShareByAge(std::size_t n, std::span<const WaitingList::Seen> loops,
                                WaitClock::time_point now, std::span<std::size_t> take);

// How the server makes room when descriptors or memory run short. The only time limit on a
// connection bounds its close, so nothing but a client frees what a waiting connection holds; when
// a newcomer cannot be taken in, memory runs out, or what the connections hold passes its bound,
// the connections that have waited longest on their clients yield, a kind after another in the
// order of kYieldOrder: idle, unfinished, closing, then stalled on an answer the client does not
// read. One whose request is being handled never does. Each loop closes its own, on its own thread.
// Made once the loops exist; their threads share it.
class Room final : public MemoryBound {
 public:
  // Connections closed for a newcomer: a few, so that the clients waiting to be accepted are
  // taken in without ending many more than that asks.
  static constexpr std::size_t kBatch = 16;

  // `port` names the listening socket in the lines written on standard error; `memory_bound`
  // is what the buffers of every loop's connections may hold together.
  Room(std::span<EventLoop> loops, std::uint16_t port, std::size_t memory_bound);
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // For a newcomer that accept(2) could not take, failing with `ec`: asks the loops to close
  // up to kBatch waiting connections, and says so once they have. Returns how many it asked
  // for; none while the loops have yet to carry out the last batch, so that the loops that meet
  // one shortage ask once.
  std::optional<std::size_t> ForNewcomer(const boost::system::error_code& ec);

  // An allocation failed, with nothing left of the memory reserve: asks for a batch as
  // ForNewcomer does, and says memory ran out.
  std::optional<std::size_t> OutOfMemory();

  // Makes room once for each time the memory reserve has been given back since the last call,
  // as memory ran short then, however long the reserve takes to be whole again; and takes the
  // reserve back as memory allows. Cheap while nothing has happened: for the acceptors before
  // they take a newcomer, and for the connections as they ask about the bound.
  void WatchReserve();

  // Whether the buffers hold more than the bound; if so, asks the loops to close as many
  // waiting connections as hold the excess, as a newcomer's batch is asked for. Watches the
  // reserve first.
  bool Passed() override;

  // An allocation of a connection's failed: see OutOfMemory. The line on making room counts that
  // connection among those closed.
  void RanShort() override;

 private:
  struct Loop {
    boost::asio::io_context::executor_type executor;
    LoopState* state;
  };
  struct Share {
    std::size_t n;
    WaitClock::time_point began_before;
  };
  using LoopShare = std::array<Share, kYieldOrder.size()>;
  // A batch of one kind, worked out in what is made ahead, one of each a loop: the one who asks
  // for a batch has it to itself.
  struct KindShares {
    std::vector<WaitingList::Seen> seen;
    std::vector<std::size_t> share;
    WaitClock::time_point began_before;
  };
  using Clock = std::chrono::steady_clock;

  // What ran short, as the line on standard error tells.
  // Aligned as a word, so that an atomic of it needs no lock, nor libatomic.
  struct alignas(8) Cause {
    enum class Kind : std::uint8_t {
      kBound,       // what the connections hold passed its bound
      kAccept,      // accept(2) failed
      kAllocation,  // an allocation failed, or needed the reserve
    } kind;
    int error;  // accept(2)'s errno value
  };

  // Asks for up to `n`, in the order of kYieldOrder, for `cause`; see ForNewcomer.
  std::optional<std::size_t> Make(std::size_t n, Cause cause);
  // One loop, or the asker, is done with the batch; the last says what the loops closed.
  void Done();
  [[nodiscard]] std::size_t Held() const;

  // Says on standard error why room was made and how many were closed, at most once a second:
  // what is closed meanwhile is counted into the next line, written when the second is over.
  void Report();
  bool TakeTurnToWrite();
  void Write();

  std::vector<Loop> loops_;
  std::uint16_t port_;
  std::size_t memory_bound_;
  std::array<KindShares, kYieldOrder.size()> kinds_;
  // The loops that have yet to carry out the batch asked for, and its asker while it asks.
  std::atomic<std::size_t> outstanding_{0};
  std::atomic<Clock::rep> next_line_{0};
  std::atomic<std::size_t> unreported_{0};
  std::atomic<Cause> cause_{Cause{Cause::Kind::kBound, 0}};
  static_assert(std::atomic<Cause>::is_always_lock_free);
  // The reserve's count of give-backs that room has been made for.
  std::atomic<unsigned> give_backs_seen_;
  // On the first loop, for the line that a second delayed; armed by one caller at a time.
  boost::asio::steady_timer delayed_line_;
  std::atomic<bool> line_delayed_{false};
};

}  // namespace platform::http
