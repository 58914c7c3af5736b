#include "platform/http/loop/fault_log.hpp"

#include <unistd.h>

namespace platform::http {

namespace asio = boost::asio;

std::string PeerAddress(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  // Appended in order rather than `"[" + ... `: GCC 12 at -O3 takes the insert at the front of
  // a temporary for an overlapping copy (-Wrestrict).
  std::string out;
  if (addr.is_v6()) out += '[';
  out += addr.to_string();
  if (addr.is_v6()) out += ']';
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

void LogFault(std::string_view peer, std::string_view what) {
  std::string line = "http: fault serving ";
  line.append(peer).append(": ").append(what).append("\n");
  // Standard error is the diagnostic channel: a failed write has nowhere to be reported.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform::http
