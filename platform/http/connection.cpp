#include "platform/http/connection.hpp"

namespace platform::http {

// The server's instance; tests instantiate others.
template boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket s,
                                                      const Handler& h);

}  // namespace platform::http
