#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/fault_log.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/refusal.hpp"
#include "platform/http/request_head.hpp"
#include "platform/http/request_state.hpp"
#include "platform/http/request_target.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

// Serves the requests of one connection in order, each through `h`, until the client closes it,
// asks to close it, sends a request the server must refuse (answered, then closed) or `h`
// throws (closed without an answer, the reason logged on standard error). `h` must outlive the
// connection. No time-outs: a connection stays open as long as the client keeps it. A socket
// that goes quiet is parked and served again by a new coroutine when the client sends more, so
// the coroutine may end before the connection does.
//
// `Stream` is an Asio stream: a TCP socket in the server, an in-memory stream under test.
template <class Stream>
boost::asio::awaitable<void> ServeConnection(Stream s, const Handler& h);

extern template boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket s,
                                                             const Handler& h);

namespace connection {

// The request line and header section together (RFC 9112 section 2.3).
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// Room for a whole header section plus what a pipelining client sent after it.
inline constexpr std::size_t kBufferLimit = kHeaderLimit + 16 * 1024;

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// What is read here is dropped, or copied out before the reader next waits, so every connection
// of a thread can share it.
inline boost::asio::mutable_buffer Scratch() {
  thread_local std::array<char, 16 * 1024> scratch;
  return boost::asio::buffer(scratch);
}

template <class Stream>
std::string Peer(const Stream& s) {
  if constexpr (requires(boost::system::error_code & ec) { s.remote_endpoint(ec); }) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (!ec) return PeerAddress(ep);
  }
  return "unknown peer";
}

template <class Stream>
void HalfClose(Stream& s) {
  if constexpr (requires { s.shutdown(Stream::shutdown_send); }) {
    boost::system::error_code ec;
    s.shutdown(Stream::shutdown_send, ec);
  }
}

// Answers a refused request and closes the connection the way that lets the client read the
// answer: half-close, then drop what the client still sends, for a bounded time and amount,
// because closing with unread data would reset the connection and could destroy the answer
// before the client reads it.
template <class Stream>
boost::asio::awaitable<void> Refuse(Stream& s, boost::beast::http::status status) {
  using namespace std::chrono_literals;
  constexpr auto kDrainTime = 2s;
  constexpr std::size_t kDrainLimit = 1024 * 1024;

  std::pmr::string answer;
  WriteRefusal(status, answer);
  if (auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(answer), kNoThrow);
      ec) {
    co_return;
  }
  HalfClose(s);

  boost::asio::steady_timer deadline(s.get_executor(), kDrainTime);
  if constexpr (requires { s.cancel(); }) {
    deadline.async_wait([&s](boost::system::error_code e) {
      if (!e) s.cancel();
    });
  }
  for (std::size_t drained = 0; drained < kDrainLimit;) {
    auto [ec, got] = co_await s.async_read_some(Scratch(), kNoThrow);
    if (ec) break;
    drained += got;
  }
}

// Reads the body of the request and drops it, so that the next request on the connection can be
// read. Errors are the parser's (a malformed body) or the stream's.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> DiscardBody(Stream& s,
                                                              boost::beast::flat_buffer& buffer,
                                                              RequestParser& parser) {
  while (!parser.is_done()) {
    parser.get().body().data = Scratch().data();
    parser.get().body().size = Scratch().size();
    auto [ec, n] = co_await boost::beast::http::async_read(s, buffer, parser, kNoThrow);
    if (ec && ec != boost::beast::http::error::need_buffer) co_return ec;
  }
  co_return boost::system::error_code{};
}

// Moves what the client has sent into `b` with a non-blocking read into the loop's scratch
// area, so that a connection parks no read on a buffer of its own between requests. Returns
// none when nothing has arrived yet, else the read's error (eof when the client has closed).
template <class Stream>
std::optional<boost::system::error_code> ReadArrived(Stream& s, boost::beast::flat_buffer& b) {
  boost::system::error_code ec;
  const std::size_t n = s.read_some(Scratch(), ec);
  if (ec == boost::asio::error::would_block) return std::nullopt;
  if (!ec) b.commit(boost::asio::buffer_copy(b.prepare(n), Scratch(), n));
  return ec;
}

// Whether `s` tells when it becomes readable, as a socket does; in-memory streams do not.
template <class Stream>
inline constexpr bool kParks = requires(Stream& s) {
  s.async_wait(Stream::wait_read, kNoThrow);
};

// Writes `out` to `s`: at once when the socket takes it all, the common case, so that the
// request's state is given back without waiting; else by waiting for room for the rest.
template <class Stream, class Buffers>
boost::asio::awaitable<boost::system::error_code> Send(Stream& s, const Buffers& out) {
  std::size_t sent = 0;
  if constexpr (kParks<Stream>) {
    boost::system::error_code ec;
    sent = s.write_some(out, ec);
    if (ec != boost::asio::error::would_block && (ec || sent == boost::asio::buffer_size(out))) {
      co_return ec;
    }
  }
  boost::beast::buffers_suffix<Buffers> rest(out);
  rest.consume(sent);
  auto [ec, n] = co_await boost::asio::async_write(s, rest, kNoThrow);
  co_return ec;
}

// Serves the request whose first bytes are in `buffer`; returns whether the connection stays
// open for another. The per-request state is the loop's to lend, not the connection's, so an
// idle connection keeps only its socket and an empty buffer.
template <class Stream>
boost::asio::awaitable<bool> ServeRequest(Stream& s, boost::beast::flat_buffer& buffer,
                                          const Handler& h) {
  namespace bhttp = boost::beast::http;

  const auto state = PooledRequestState::Take();
  RequestParser& parser = state->parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the body is discarded as it arrives

  if (auto ec = co_await ReadRequestHead(s, buffer, parser, kHeaderLimit)) {
    if (auto status = ReadRefusal(ec, parser, Unread(buffer))) co_await Refuse(s, *status);
    co_return false;
  }
  const auto& req = parser.get();
  auto target = ParseRequestTarget(req.target(), req.method());
  auto status = target ? HeadRefusal(req) : TargetRefusal(target.error());
  if (status) {
    co_await Refuse(s, *status);
    co_return false;
  }

  if (!parser.is_done()) {
    if (req.version() >= 11 && boost::beast::iequals(req[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(kContinue), kNoThrow);
      if (ec) co_return false;
    }
    if (auto ec = co_await DiscardBody(s, buffer, parser)) {
      if (IsParseError(ec)) co_await Refuse(s, bhttp::status::bad_request);
      co_return false;
    }
  }

  ResponseWriter::Message& res = state->response;
  // "OPTIONS *" asks about the server, not a resource: an empty 200 (RFC 9110 section 9.3.7).
  if (req.target() != "*") {
    ResponseWriter w(res);
    const Request r{req.method(),  req.method_string(),          req.target(), target->path,
                    target->query, std::min(req.version(), 11U), req.base()};
    try {
      h(w, r);
    } catch (const std::exception& e) {
      LogFault(Peer(s), e.what());
      co_return false;
    } catch (...) {
      LogFault(Peer(s), "unknown exception");
      co_return false;
    }
  }

  const bool keep_alive = parser.keep_alive();
  std::pmr::string& head = state->head;
  const std::string_view body =
      WriteHead(res, {req.method() == bhttp::verb::head, keep_alive, req.version()}, head);
  const std::array<boost::asio::const_buffer, 2> out{boost::asio::buffer(head),
                                                     boost::asio::buffer(body)};
  if (co_await Send(s, out)) co_return false;
  // A connection that ends is closed with its socket, which sends the FIN: no shutdown first.
  co_return keep_alive;
}

}  // namespace connection

namespace connection {

template <class Stream>
boost::asio::awaitable<void> Serve(std::unique_ptr<Stream> s, const Handler& h);

// Waits for `s` to become readable holding nothing but the socket and the wait itself, then
// serves it again: this is how a connection spends its idle time.
template <class Stream>
void ServeWhenReadable(std::unique_ptr<Stream> s, const Handler& h) {
  Stream& ref = *s;
  ref.async_wait(Stream::wait_read, [s = std::move(s), &h](boost::system::error_code ec) mutable {
    if (ec) return;
    auto ex = s->get_executor();
    boost::asio::co_spawn(ex, Serve(std::move(s), h), boost::asio::detached);
  });
}

// The stream lives on the heap for the whole connection, so that parking it only moves a
// pointer.
template <class Stream>
boost::asio::awaitable<void> Serve(std::unique_ptr<Stream> s, const Handler& h) {
  if constexpr (kParks<Stream>) {
    // ReadArrived reads without waiting.
    boost::system::error_code ec;
    if (!s->non_blocking() && (s->non_blocking(true, ec), ec)) co_return;
  }
  boost::beast::flat_buffer buffer(kBufferLimit);
  bool served = false;
  for (;;) {
    // Between requests the connection keeps no frame and no buffer: when nothing has arrived it
    // parks the socket and this coroutine ends. Streams that cannot park go straight to reading.
    if constexpr (kParks<Stream>) {
      if (buffer.size() == 0) {
        // Let the loop serve the other connections first: by then this client has likely sent
        // its next request, which saves parking and waking this connection.
        if (served) co_await boost::asio::post(s->get_executor(), boost::asio::use_awaitable);
        auto ec = ReadArrived(*s, buffer);
        if (!ec) {
          ServeWhenReadable(std::move(s), h);
          co_return;
        }
        if (*ec) co_return;
      }
    }
    if (!co_await ServeRequest(*s, buffer, h)) co_return;
    served = true;
  }
}

}  // namespace connection

template <class Stream>
boost::asio::awaitable<void> ServeConnection(Stream s, const Handler& h) {
  return connection::Serve(std::make_unique<Stream>(std::move(s)), h);
}

}  // namespace platform::http
