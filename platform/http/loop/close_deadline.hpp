#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <new>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/loop/waiting.hpp"

namespace platform::http {

// The one time limit on a loop's connections: how long one that the server closes reads on what
// its client still sends, beside the most it reads. Closing connections wait in the loop's waiting
// list in the order they began to close, which is the order of their deadlines, so one timer, set
// for the earliest, serves them all, and a close costs no timer of its own.
class CloseDeadline {
 public:
  static constexpr std::chrono::seconds kDrainTime{2};
  static constexpr std::size_t kDrainBytes = 1024 * 1024;

  CloseDeadline(boost::asio::io_context& loop, WaitingList& waiting)
      : timer_(loop), waiting_(waiting) {}

  // A connection has begun to close: the timer runs while any closes.
  void Arm() {
    if (armed_) return;
    const auto closing = waiting_.Waiting(Wait::kClosing);
    if (closing.count == 0) return;
    timer_.expires_at(closing.longest_since + kDrainTime);
    try {
      timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // stopped, and perhaps armed again since
        armed_ = false;
        // Those whose time is up are closed, whatever they have left unread.
        (void)waiting_.Close(Wait::kClosing, std::numeric_limits<std::size_t>::max(),
                             WaitClock::now() - kDrainTime);
        Arm();
      });
      armed_ = true;
    } catch (const std::bad_alloc&) {
      // The next close tries again; until then, the drain's bound on bytes still holds.
    }
  }

  // A connection has ended: with no closing one left, the timer stops, so that a loop with
  // nothing to do has no work left.
  void Disarm() {
    if (!armed_ || waiting_.Waiting(Wait::kClosing).count > 0) return;
    timer_.cancel();
    armed_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  WaitingList& waiting_;
  bool armed_ = false;
};

}  // namespace platform::http
