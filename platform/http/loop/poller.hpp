#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/loop/wait_memory.hpp"
#include "platform/http/loop/waiting.hpp"

namespace platform::http {

class Poller;

// A socket as its loop's Poller sees it: what the socket was last seen ready for, and the one wait
// under way on it, whose handler it holds in place, so that a wait allocates nothing.
class Watched : public boost::intrusive::list_base_hook<
                    boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  enum class For : std::uint8_t { kReading, kWriting };

  Watched() = default;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched();

  // Whether the socket is in its poller's set.
  [[nodiscard]] bool InSet() const { return in_set_; }

  // Whether bytes or the end may have arrived since a read last found none left.
  [[nodiscard]] bool MayRead() const { return (ready_ & kReadable) != 0; }
  // A read found none left, or took less than it had room for: the kernel's queue was empty
  // then, and what comes later is an event of its own.
  void ReadAll() { ready_ &= ~kReadable; }
  // A write found no room for all of its bytes: room that comes later is an event of its own.
  void Filled() { ready_ &= ~kWritable; }

  // Calls `h(error_code)` once the socket is ready for `what`, or with operation_aborted once the
  // wait is cancelled. Never from within this call.
  template <class Handler>
  void Wait(For what, Handler&& h);
  // Calls `h(ec)`, never from within this call: the wait failed before it began.
  template <class Handler>
  void Fail(const boost::system::error_code& ec, Handler&& h);
  // Ends the wait under way, if any, with operation_aborted.
  void Cancel();

 private:
  friend class Poller;
  static constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  static constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;
  static constexpr std::size_t kHandlerBytes = 16;

  [[nodiscard]] std::uint32_t Wanted() const {
    return waiting_for_ == For::kReading ? kReadable : kWritable;
  }
  template <class Handler>
  void Keep(Handler&& h);
  // Runs the handler of the wait, which is then over.
  void Complete(const boost::system::error_code& ec);
  // Destroys the handler of the wait without running it.
  void Drop();

  // Where the wait stands, and the list of the poller's it is on.
  enum class Phase : std::uint8_t { kNone, kWaiting, kOver };

  Poller* poller_ = nullptr;
  bool in_set_ = false;
  std::uint32_t ready_ = kReadable | kWritable;  // a socket is first read and written at once
  For waiting_for_ = For::kReading;
  Phase phase_ = Phase::kNone;
  boost::system::error_code outcome_;  // of a wait that is over and waits for its turn to run
  void (*run_)(void* handler, const boost::system::error_code& ec) = nullptr;
  void (*drop_)(void* handler) = nullptr;
  alignas(std::max_align_t) std::array<std::byte, kHandlerBytes> handler_{};
};

// The sockets of one loop, in an epoll set of its own that the loop waits on as on one
// descriptor. A socket that is ready is served from the loop's turn with a plain call, and a wait
// on it is no more than its handler kept in place: no operation is queued, posted or locked for
// it, and a turn of the loop serves every socket that became ready since the last. Only the
// loop's thread uses it.
class Poller {
 public:
  // `waiting` is the list of the loop's connections that wait on their clients.
  Poller(boost::asio::io_context& loop, WaitingList& waiting);
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Adds the socket `fd`, seen by `w` from now on until it is closed.
  [[nodiscard]] boost::system::error_code Add(int fd, Watched& w);

  // Destroys the handlers of every wait under way, as the loop ends.
  void Shutdown();

 private:
  friend class Watched;
  void Began(Watched& w);
  // Runs `w`'s handler with `ec` in a turn of its own.
  void Defer(Watched& w, const boost::system::error_code& ec);
  void Arm();
  void Turn();
  void TurnAgain();
  void RunDeferred();

  // The epoll set, as the loop waits on it: through the loop's own executor type, whose waits
  // carry no type-erased executor and fit the memory kept for them.
  using Set = boost::asio::posix::basic_stream_descriptor<boost::asio::io_context::executor_type>;
  using OwnMemory = WaitMemory<128>;
  Set set_;
  WaitingList& waiting_list_;
  using List = boost::intrusive::list<Watched, boost::intrusive::constant_time_size<false>>;
  List waiting_;              // waits under way, which only an event ends
  List deferred_;             // waits over, whose handlers wait for their turn
  std::size_t sockets_ = 0;   // in the set: while there are, the loop waits on it
  bool armed_ = false;        // the loop waits on the set
  bool posted_ = false;       // the deferred handlers have a turn to come
  bool turn_posted_ = false;  // a turn follows one that found more ready than it took
  OwnMemory set_wait_memory_;
  OwnMemory post_memory_;
  OwnMemory turn_memory_;
};

template <class Handler>
void Watched::Keep(Handler&& h) {
  using H = std::decay_t<Handler>;
  static_assert(sizeof(H) <= kHandlerBytes && alignof(H) <= alignof(std::max_align_t));
  static_assert(std::is_nothrow_move_constructible_v<H>);
  ::new (handler_.data()) H(std::forward<Handler>(h));
  run_ = [](void* p, const boost::system::error_code& ec) {
    H moved(std::move(*static_cast<H*>(p)));
    static_cast<H*>(p)->~H();
    std::move(moved)(ec);
  };
  drop_ = [](void* p) { static_cast<H*>(p)->~H(); };
}

inline void Poller::Began(Watched& w) {
  if ((w.ready_ & w.Wanted()) != 0) return Defer(w, {});
  w.phase_ = Watched::Phase::kWaiting;
  waiting_.push_back(w);
}

template <class Handler>
void Watched::Wait(For what, Handler&& h) {
  Keep(std::forward<Handler>(h));
  waiting_for_ = what;
  poller_->Began(*this);
}

template <class Handler>
void Watched::Fail(const boost::system::error_code& ec, Handler&& h) {
  Keep(std::forward<Handler>(h));
  poller_->Defer(*this, ec);
}

}  // namespace platform::http
