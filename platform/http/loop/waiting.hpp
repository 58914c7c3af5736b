#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/intrusive/list.hpp>

namespace platform::http {

// What a connection waits on its client for, while none of its requests is being handled: room
// is made by closing such connections, a kind after another in the order of kYieldOrder.
enum class Wait : unsigned char {
  kIdle,        // between requests (RFC 9112 section 9.5 lets a server close it at any time)
  kUnfinished,  // for its first request, or the rest of a head or body
  kClosing,     // for its client to close, after the server's half-close; bounded in time
  kStalled,     // for its client to read an answer that the stream would not take at once
};

// Idle ones lose nothing but the connection. An unfinished request has cost its client only what
// it sent. A closing one ends by itself within moments, and closing it early may reset answers
// its client has yet to read. A stalled answer is closest to done, and its client may be slow
// rather than gone.
inline constexpr std::array<Wait, 4> kYieldOrder = {Wait::kIdle, Wait::kUnfinished, Wait::kClosing,
                                                    Wait::kStalled};

using WaitClock = std::chrono::steady_clock;

// A connection that can be made to give up its descriptor and its memory.
class Waiter : public boost::intrusive::list_base_hook<> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Closes the connection's stream, so that what it waits for (`kind`) ends with an error;
  // false, and nothing done, when it waits to read a request and its client has sent more
  // meanwhile, so that it waits on the server now.
  virtual bool Close(Wait kind) = 0;

 private:
  friend class WaitingList;
  WaitClock::time_point since_;
  Wait kind_ = Wait::kIdle;  // the list it is on, while it is linked; last, so that what derives
                             // from it may fill the rest of its word
};

// The waiting connections of one event loop, each kind in the order it began to wait, so that
// the front is the one that has waited longest. Only the loop's thread changes it; how many wait
// and since when the longest has may be read from any thread.
class WaitingList {
 public:
  // What another thread sees of one kind.
  struct Seen {
    std::size_t count;
    WaitClock::time_point longest_since;   // when the one that has waited longest began
    WaitClock::time_point shortest_since;  // and the one that has waited least
  };

  WaitingList() = default;
  WaitingList(const WaitingList&) = delete;
  WaitingList& operator=(const WaitingList&) = delete;
  ~WaitingList() {
    for (auto& q : queues_) q.list.clear();
  }

  // `w` waits from now on for `kind`, behind the others; one that already waits for it keeps
  // its place.
  void Enter(Waiter& w, Wait kind) {
    if (w.is_linked() && w.kind_ == kind) return;
    Leave(w);
    w.kind_ = kind;
    w.since_ = turn_ ? *turn_ : WaitClock::now();
    auto& q = Of(kind);
    q.list.push_back(w);
    q.Published();
  }

  // While a turn of the loop serves the connections that became ready, those that begin to wait
  // are stamped with the turn's time, read once, rather than each reading the clock: a turn
  // lasts far less than what a wait is judged by.
  class Turn {
   public:
    explicit Turn(WaitingList& list) : list_(list) { list_.turn_ = WaitClock::now(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { list_.turn_.reset(); }

   private:
    WaitingList& list_;
  };

  // `w` no longer waits: a request of its is being handled, or it is gone.
  void Leave(Waiter& w) {
    if (!w.is_linked()) return;
    auto& q = Of(w.kind_);
    q.list.erase(q.list.iterator_to(w));
    q.Published();
  }

  // Closes up to `n` of the connections that wait for `kind` and began before `cutoff`, longest
  // first; returns how many. One whose client has sent more is passed over: it is about to be
  // served, and goes behind the others as if it had begun to wait now.
  std::size_t Close(Wait kind, std::size_t n,
                    WaitClock::time_point cutoff = WaitClock::time_point::max()) {
    auto& q = Of(kind);
    std::size_t closed = 0;
    for (std::size_t seen = q.list.size(); closed < n && seen > 0; --seen) {
      Waiter& w = q.list.front();
      if (w.since_ > cutoff) break;
      q.list.pop_front();
      if (w.Close(kind)) {
        ++closed;
      } else {
        w.since_ = WaitClock::now();
        q.list.push_back(w);
      }
    }
    q.Published();
    return closed;
  }

  [[nodiscard]] Seen Waiting(Wait kind) const {
    const auto& q = queues_[static_cast<std::size_t>(kind)];
    const auto at = [](const std::atomic<WaitClock::rep>& t) {
      return WaitClock::time_point(WaitClock::duration(t.load(std::memory_order_relaxed)));
    };
    return {q.count.load(std::memory_order_relaxed), at(q.front_since), at(q.back_since)};
  }

 private:
  using List = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<true>>;

  struct Queue {
    // Publishes the count and the times of the front and the back for other threads, after a
    // change.
    void Published() {
      count.store(list.size(), std::memory_order_relaxed);
      if (!list.empty()) {
        front_since.store(list.front().since_.time_since_epoch().count(),
                          std::memory_order_relaxed);
        back_since.store(list.back().since_.time_since_epoch().count(), std::memory_order_relaxed);
      }
    }

    List list;
    std::atomic<std::size_t> count{0};
    std::atomic<WaitClock::rep> front_since{0};
    std::atomic<WaitClock::rep> back_since{0};
  };

  Queue& Of(Wait kind) { return queues_[static_cast<std::size_t>(kind)]; }

  std::array<Queue, kYieldOrder.size()> queues_;
  std::optional<WaitClock::time_point> turn_;  // of the turn under way
};

}  // namespace platform::http
