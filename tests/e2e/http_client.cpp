/*
 * Opens client and listening TCP sockets on numeric addresses, sends raw request bytes and turns
 * what comes back into parsed responses. Both kinds of socket get their address from Resolve. Data
 * received goes through Receive into buf_, and Read feeds buf_ to a parser, erasing only what the
 * parser consumed. What is left in buf_ therefore belongs to the next response, and ClosedByPeer
 * counts it as an answer still unread. Send and Receive use non-blocking calls and wait in poll,
 * which is where their deadline takes effect.
 */
#include "tests/e2e/http_client.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

namespace tests::e2e {
namespace {

namespace http = boost::beast::http;

// Callers pass errno as an argument, so it is read before the string work here can change it.
platform::Error SystemError(std::string_view what, int err) {
  return {boost::system::error_code(err, boost::system::system_category()),
          std::string(what) + ": " + std::strerror(err)};
}

platform::Error TimedOut(std::string_view what) {
  return {make_error_code(boost::system::errc::timed_out), std::string(what) + ": timed out"};
}

// A numeric address with its port, in either family.
struct Endpoint {
  // Large enough and suitably aligned for the IPv4 and the IPv6 form alike.
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = AF_UNSPEC;

  // The pointer is worked out on each call and not stored, so an Endpoint can be copied or
  // returned and still point into itself.
  [[nodiscard]] const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

platform::Result<Endpoint> Resolve(std::string_view address, unsigned short port) {
  std::string a(address);
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
  if (::inet_pton(AF_INET, a.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    e.size = sizeof(sockaddr_in);
    e.family = AF_INET;
  } else if (::inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    e.size = sizeof(sockaddr_in6);
    e.family = AF_INET6;
  } else {
    return platform::Error{make_error_code(boost::system::errc::invalid_argument),
                           "not a numeric address: " + a};
  }
  return e;
}

}  // namespace

std::string Request(std::string_view method, std::string_view target, std::string_view fields) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // The last CRLF is the empty line that ends the header, so with no `fields` the request ends in
  // two CRLFs in a row.
  r.append("Host: 127.0.0.1:8080\r\n").append(fields).append("\r\n");
  return r;
}

bool HasIPv6Loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  // Port 0 lets the kernel pick a free port, so the probe cannot collide with a server that is
  // already listening.
  auto e = Resolve("::1", 0);
  return e && ::bind(fd.Get(), e->Get(), e->size) == 0;
}

std::vector<std::string> NonLoopbackAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so this test must come
    // before sa_family is read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text.data(), text.size());
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      // A link-local address needs a scope to be reached by, which a bare address lacks.
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &a->sin6_addr, text.data(), text.size());
    } else {
      continue;
    }
    out.emplace_back(text.data());
  }
  ::freeifaddrs(list);
  return out;
}

platform::Result<UniqueFd> Listen(std::string_view address, unsigned short port) {
  auto e = Resolve(address, port);
  if (!e) return e.error();
  UniqueFd fd(::socket(e->family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return SystemError("socket", errno);
  int on = 1;
  int off = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The default for IPV6_V6ONLY is a system setting, so it is cleared explicitly, and before bind,
  // after which it can no longer be changed.
  if (e->family == AF_INET6) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.Get(), e->Get(), e->size) != 0) return SystemError("bind", errno);
  if (::listen(fd.Get(), 16) != 0) return SystemError("listen", errno);
  return fd;
}

platform::Result<Connection> Connection::Open(std::string_view address, Clock::time_point deadline,
                                              unsigned short port) {
  auto e = Resolve(address, port);
  if (!e) return e.error();
  for (;;) {
    // Each attempt gets a new socket, because the state of one whose connect failed is
    // unspecified.
    UniqueFd fd(::socket(e->family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return SystemError("socket", errno);
    if (::connect(fd.Get(), e->Get(), e->size) == 0) return Connection(std::move(fd));
    int err = errno;
    if (err != ECONNREFUSED && err != EINTR) return SystemError("connect", err);
    if (Clock::now() >= deadline) return SystemError("connect", err);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Connection::NoDelay() {
  int on = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

platform::Result<void> Connection::Send(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the whole test program. MSG_DONTWAIT makes a full send buffer report EAGAIN, which
    // leads to the poll below.
    ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // The kernel may take only part: if it accepts 4000 of 10000 bytes, the next pass sends the
      // remaining 6000.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SystemError("send", errno);
    pollfd p{fd_.Get(), POLLOUT, 0};
    // Only 0 means the time ran out; after any other result the next send finds out whether there
    // is room or an error.
    if (::poll(&p, 1, PollTimeout(deadline)) == 0) return TimedOut("send");
  }
  return {};
}

platform::Result<std::size_t> Connection::Receive(Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, PollTimeout(deadline));
    if (ready == 0) return TimedOut("read");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    std::array<char, 16384> chunk{};
    ssize_t n = ::recv(fd_.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    // A result of 0 is the end of the stream, returned as a success so that each caller can decide
    // what it means.
    if (n >= 0) {
      buf_.append(chunk.data(), static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    // Data that poll announced may still be missing, so EAGAIN goes back to waiting.
    if (errno != EINTR && errno != EAGAIN) return SystemError("recv", errno);
  }
}

platform::Result<Response> Connection::Read(bool head, Clock::time_point deadline) {
  http::response_parser<http::string_body> p;
  // Without this, put stops after each parsed element, such as the header, even when more input is
  // at hand.
  p.eager(true);
  p.skip(head);
  while (!p.is_done()) {
    // Buffered bytes go first: if one recv brought two responses, the second is read without
    // touching the socket.
    if (!buf_.empty()) {
      boost::beast::error_code ec;
      std::size_t used = p.put(boost::asio::buffer(buf_), ec);
      buf_.erase(0, used);
      if (!ec) continue;
      // need_more means an element is cut off, such as half a header; its unconsumed bytes stay in
      // buf_ and are parsed again once Receive has appended more.
      if (ec != http::error::need_more) return platform::Error{ec, "parse: " + ec.message()};
    }
    auto n = Receive(deadline);
    if (!n) return n.error();
    // No byte of a response has arrived, which is told apart from a response cut short.
    if (*n == 0 && !p.got_some()) {
      return platform::Error{make_error_code(boost::system::errc::connection_aborted),
                             "closed with no response"};
    }
    if (*n == 0) {
      // The end of the stream ends a body that has no length; anywhere else it is an error.
      boost::beast::error_code ec;
      // With a Content-Length of 10 and 4 body bytes received, this sets an error; on success the
      // parser is done and the loop ends.
      p.put_eof(ec);
      if (ec) return platform::Error{ec, "closed before the end of a response: " + ec.message()};
    }
  }
  return p.release();
}

platform::Result<Response> Connection::RoundTrip(std::string_view request, bool head,
                                                 Clock::time_point deadline) {
  // Read returns the oldest unread response, so answers to earlier requests must be read before
  // this call.
  if (auto sent = Send(request, deadline); !sent) return sent.error();
  return Read(head, deadline);
}

bool Connection::ClosedByPeer(Clock::time_point deadline) {
  if (!buf_.empty()) return false;
  auto n = Receive(deadline);
  // A reset counts as closed, while a timeout or any other error does not.
  if (!n) return n.error().code == boost::system::errc::connection_reset;
  return *n == 0;
}

void Connection::Abort() {
  // A zero linger time makes close(2) reset the connection (socket(7), SO_LINGER).
  linger l{1, 0};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // The linger option must already be set here, since closing the descriptor is what sends the
  // reset.
  fd_.Reset();
  buf_.clear();
}

unsigned short Connection::LocalPort() const {
  sockaddr_storage s{};
  socklen_t size = sizeof s;
  // A failure yields 0, which is never the port of a connected socket.
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&s), &size) != 0) return 0;
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port);
}

}  // namespace tests::e2e
