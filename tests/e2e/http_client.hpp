#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/error/error.hpp"
#include "tests/e2e/deadline.hpp"
#include "tests/e2e/unique_fd.hpp"

namespace tests::e2e {

inline constexpr unsigned short kPort = 8080;

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Returns an HTTP/1.1 request with a Host header, then `fields` (whole lines, each ended by
// CRLF), and no body.
[[nodiscard]] std::string Request(std::string_view method, std::string_view target,
                                  std::string_view fields = "");

// Whether this machine can use the IPv6 loopback address.
[[nodiscard]] bool HasIPv6Loopback();

// The numeric addresses of this machine's interfaces that are up, loopback and link-local ones
// left out: a server that listens on every interface answers on each.
[[nodiscard]] std::vector<std::string> NonLoopbackAddresses();

// Listens on the numeric `address` and `port`; "::" is dual-stack. SO_REUSEADDR lets it take a
// port that an earlier test left in TIME_WAIT; it never takes one that a socket listens on.
[[nodiscard]] platform::Result<UniqueFd> Listen(std::string_view address,
                                                unsigned short port = kPort);

// A client connection over real TCP: raw bytes out, parsed responses in. No call blocks past its
// deadline.
class Connection {
 public:
  // Connects to the numeric `address` on `port`. A refusal is retried until `deadline`, as the
  // program announces itself before it listens; a deadline already past makes one attempt.
  [[nodiscard]] static platform::Result<Connection> Open(std::string_view address,
                                                         Clock::time_point deadline = Deadline(),
                                                         unsigned short port = kPort);

  // Turns off Nagle's algorithm, so that each Send leaves in a segment of its own at once.
  void NoDelay();

  // Sends all of `bytes`.
  platform::Result<void> Send(std::string_view bytes, Clock::time_point deadline = Deadline());

  // Reads one response. Bytes after it are kept for the next call, so pipelined responses are
  // read in order. `head` marks the answer to a HEAD request, which ends with its header
  // whatever its Content-Length says (RFC 9110, section 9.3.2).
  [[nodiscard]] platform::Result<Response> Read(bool head = false,
                                                Clock::time_point deadline = Deadline());

  [[nodiscard]] platform::Result<Response> RoundTrip(std::string_view request, bool head = false,
                                                     Clock::time_point deadline = Deadline());

  // True when the server ends the connection (a close or a reset) before `deadline` with no
  // unread byte before the end; false when a byte arrives or the deadline passes.
  [[nodiscard]] bool ClosedByPeer(Clock::time_point deadline = Deadline());

  // Ends the connection with a reset (RST) in place of an orderly close, and with it anything
  // unsent or unread. The connection is closed afterwards.
  void Abort();

  // The client's own port, as the server sees it.
  [[nodiscard]] unsigned short LocalPort() const;

 private:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

  // Appends what arrives before `deadline` to buf_; returns how much, 0 at the end of the stream.
  platform::Result<std::size_t> Receive(Clock::time_point deadline);

  UniqueFd fd_;
  std::string buf_;
};

}  // namespace tests::e2e
