#pragma once

#include <boost/asio/io_context.hpp>

namespace platform::http {

// An event loop that one thread runs, whose sockets and timers are used on that thread alone:
// its reactor takes no lock around their I/O, which every request would pay for. Handlers may
// still be posted to it from any thread.
class EventLoop : public boost::asio::io_context {
 public:
  EventLoop() : io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}
};

}  // namespace platform::http
