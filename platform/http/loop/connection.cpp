#include "platform/http/loop/connection.hpp"

namespace platform::http {

// The server's instance; tests instantiate others.
template boost::asio::awaitable<void, ServerSocket::executor_type> ServeConnection(
    ServerSocket s, const Handler& h);

}  // namespace platform::http
