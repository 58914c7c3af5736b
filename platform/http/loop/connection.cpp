#include "platform/http/loop/connection.hpp"

namespace platform::http {

// The server's instance; tests instantiate others.
template void ServeConnection(ServerSocket s, const Handler& h);

}  // namespace platform::http
