#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include <boost/intrusive/list.hpp>

namespace platform::http {

// What a connection waits on its client for, with no request of its own being handled or
// answered: room is made by closing such connections, the idle ones first.
enum class Wait : unsigned char {
  kIdle,        // between requests (RFC 9112 section 9.5 lets a server close it at any time)
  kUnfinished,  // for the rest of a request's head or body, or while a refusal drains
};

// A connection that can be made to give up its descriptor and its memory.
class Waiter : public boost::intrusive::list_base_hook<> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Closes the connection's stream, so that what it waits for ends with an error; false, and
  // nothing done, when its client has sent more meanwhile, so that it waits on the server now.
  virtual bool Yield() = 0;

 private:
  friend class WaitingList;
  Wait kind_ = Wait::kIdle;  // the list it is on, while it is linked
};

// The waiting connections of one event loop, each kind in the order it began to wait, so that
// the front is the one that has waited longest. Only the loop's thread changes it; the counts
// may be read from any thread.
class WaitingList {
 public:
  WaitingList() = default;
  WaitingList(const WaitingList&) = delete;
  WaitingList& operator=(const WaitingList&) = delete;
  ~WaitingList() {
    for (auto& list : lists_) list.clear();
  }

  // `w` waits from now on for `kind`, behind the others; one that already waits for it keeps
  // its place.
  void Enter(Waiter& w, Wait kind) {
    if (w.is_linked() && w.kind_ == kind) return;
    Leave(w);
    w.kind_ = kind;
    lists_[Index(kind)].push_back(w);
    kinds_[Index(kind)].Add(1);
  }

  // `w` no longer waits: its request is being handled, or it is gone.
  void Leave(Waiter& w) {
    if (!w.is_linked()) return;
    auto& list = lists_[Index(w.kind_)];
    list.erase(list.iterator_to(w));
    kinds_[Index(w.kind_)].Add(-1);
  }

  // Closes up to `n` of the connections that wait for `kind`, longest first; returns how many.
  // One whose client has sent more is passed over, behind the others: it is about to be served.
  std::size_t Yield(Wait kind, std::size_t n) {
    auto& list = lists_[Index(kind)];
    std::size_t closed = 0;
    for (std::size_t seen = Count(kind); closed < n && seen > 0; --seen) {
      Waiter& w = list.front();
      list.pop_front();
      if (w.Yield()) {
        kinds_[Index(kind)].Add(-1);
        ++closed;
      } else {
        list.push_back(w);
      }
    }
    return closed;
  }

  [[nodiscard]] std::size_t Count(Wait kind) const { return kinds_[Index(kind)].Get(); }

 private:
  using List = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>>;

  // A count that its one writer keeps and any thread may read: no read-modify-write is needed.
  class Counter {
   public:
    void Add(std::ptrdiff_t d) {
      n_.store(n_.load(std::memory_order_relaxed) + static_cast<std::size_t>(d),
               std::memory_order_relaxed);
    }
    [[nodiscard]] std::size_t Get() const { return n_.load(std::memory_order_relaxed); }

   private:
    std::atomic<std::size_t> n_{0};
  };

  static constexpr std::size_t Index(Wait kind) { return static_cast<std::size_t>(kind); }

  std::array<List, 2> lists_;
  std::array<Counter, 2> kinds_;
};

}  // namespace platform::http
