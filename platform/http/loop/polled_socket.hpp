#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/loop/loop_state.hpp"
#include "platform/http/loop/poller.hpp"

namespace platform::http {

// A client's TCP socket, served by its loop's Poller rather than by Asio's reactor, so that a
// wait on it costs no operation. It joins the poller's set at its first wait, and may be moved
// until then.
class PolledSocket {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Takes a client that waits on `listener` onto `loop`; none, with would_block, when none
  // waits, or with the error of accept(2).
  static PolledSocket Accept(boost::asio::ip::tcp::acceptor& listener,
                             boost::asio::io_context& loop, boost::system::error_code& ec) {
    for (;;) {
      const int fd =
          ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        ec = {};
        return {fd, loop.get_executor()};
      }
      if (errno == EINTR) continue;
      ec.assign(errno, boost::asio::error::get_system_category());
      return {-1, loop.get_executor()};
    }
  }

  PolledSocket(PolledSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), ex_(other.ex_) {}
  PolledSocket& operator=(PolledSocket&&) = delete;
  ~PolledSocket() { Close(); }

  [[nodiscard]] int native_handle() const { return fd_; }
  [[nodiscard]] executor_type get_executor() const { return ex_; }
  Watched& watched() { return watched_; }

  // Waits for the socket to be ready for `what` (see Watched::Wait); a socket that cannot join the
  // set ends the wait with the system's error.
  template <class Handler>
  void Wait(Watched::For what, Handler&& h) {
    if (!watched_.InSet()) {
      if (const auto ec = LoopState::Of(ex_).poller.Add(fd_, watched_)) {
        return watched_.Fail(ec, std::forward<Handler>(h));
      }
    }
    watched_.Wait(what, std::forward<Handler>(h));
  }

  // Ends the wait under way, then the socket: the descriptor is free at once.
  void Close() {
    watched_.Cancel();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  PolledSocket(int fd, executor_type ex) : fd_(fd), ex_(ex) {}

  int fd_;
  executor_type ex_;
  Watched watched_;
};

}  // namespace platform::http
