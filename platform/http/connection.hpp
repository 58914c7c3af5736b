#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/handler.hpp"

namespace platform::http {

// Serves the requests of one connection in order, each through `h`, until the client closes it,
// asks to close it, sends a request the server must refuse (answered, then closed) or `h`
// throws (closed without an answer, the reason logged on standard error). `h` must outlive the
// coroutine. No time-outs: a connection stays open as long as the client keeps it.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, const Handler& h);

}  // namespace platform::http
