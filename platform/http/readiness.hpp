#pragma once

#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/fault_log.hpp"

namespace platform::http {

// How a connection meets its stream beyond reading and writing with a wait: reads and writes that
// take only what the stream can do at once, a wait for the stream to become readable, and the
// ways to end it. One specialisation per stream type, so that every stream takes the same paths
// through the connection.
//
//   static void Prepare(Stream&, error_code&);                 before the first call below
//   static std::size_t ReadNow(Stream&, buffers, error_code&);   would_block when nothing came
//   static std::size_t WriteNow(Stream&, buffers, error_code&);  would_block when full
//   static void WaitReadable(Stream&, buffer, handler(error_code));  the connection's buffer:
//       a stream that cannot wait without reading leaves what it read there
//   static void HalfClose(Stream&);                              no more data to the peer
//   static void Cancel(Stream&);                                 ends the operations under way
//   static std::string Peer(const Stream&);                      for a log line
template <class Stream>
struct Readiness;

template <class Executor>
struct Readiness<boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>> {
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

  static void Prepare(Socket& s, boost::system::error_code& ec) {
    if (!s.non_blocking()) s.non_blocking(true, ec);
  }

  template <class Buffers>
  static std::size_t ReadNow(Socket& s, const Buffers& b, boost::system::error_code& ec) {
    return s.read_some(b, ec);
  }

  template <class Buffers>
  static std::size_t WriteNow(Socket& s, const Buffers& b, boost::system::error_code& ec) {
    return s.write_some(b, ec);
  }

  // Holds nothing but the wait: the buffer stays empty.
  template <class Buffer, class Handler>
  static void WaitReadable(Socket& s, Buffer& /*b*/, Handler&& h) {
    s.async_wait(Socket::wait_read, std::forward<Handler>(h));
  }

  static void HalfClose(Socket& s) {
    boost::system::error_code ec;
    s.shutdown(Socket::shutdown_send, ec);
  }

  static void Cancel(Socket& s) {
    boost::system::error_code ec;
    s.cancel(ec);
  }

  static std::string Peer(const Socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    return ec ? "unknown peer" : PeerAddress(ep);
  }
};

}  // namespace platform::http
