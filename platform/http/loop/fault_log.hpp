#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace platform::http {

// "127.0.0.1:5000" or "[::1]:5000"; an IPv4 client of a dual-stack socket shows as IPv4.
[[nodiscard]] std::string PeerAddress(const boost::asio::ip::tcp::endpoint& ep);

// Writes "http: fault serving <peer>: <what>" as one line on standard error.
void LogFault(std::string_view peer, std::string_view what);

}  // namespace platform::http
