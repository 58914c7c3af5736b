#include "platform/http/connection.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/request_target.hpp"
#include "platform/http/response.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

// The request line and header section together (RFC 9112 section 2.3).
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Room for a whole header section plus what a pipelining client sent after it.
constexpr std::size_t kBufferLimit = kHeaderLimit + 16 * 1024;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// The status for a request that could not be read, or none when the client just went away.
std::optional<bhttp::status> RefusalFor(const boost::system::error_code& ec, const Parser& parser) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    // The parser takes the request line once it is whole: without a target, the line itself
    // outgrew the limit, which in practice means its target did (RFC 9112 section 3).
    return parser.get().target().empty() ? bhttp::status::uri_too_long
                                         : bhttp::status::request_header_fields_too_large;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (IsParseError(ec)) return bhttp::status::bad_request;
  return {};
}

// The status for a request whose header was read but that must not be served.
std::optional<bhttp::status> RefusalFor(const bhttp::request_header<>& req) {
  if (req.version() / 10 != 1) return bhttp::status::http_version_not_supported;
  const auto hosts = req.count(bhttp::field::host);
  // RFC 9112 section 3.2: exactly one Host in HTTP/1.1, at most one before.
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return bhttp::status::bad_request;
  return {};
}

std::string PeerAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown peer";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                      : addr.to_string() + ":" + std::to_string(ep.port());
}

void LogFault(const tcp::socket& s, std::string_view what) {
  const std::string line =
      "http: fault serving " + PeerAddress(s) + ": " + std::string(what) + "\n";
  // Standard error is a diagnostic channel: a failed write has nowhere to be reported.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Nothing reads the bytes put here, so every connection of a thread can share it.
std::span<char> Scratch() {
  thread_local std::array<char, 16 * 1024> scratch;
  return scratch;
}

// Answers a refused request and closes the connection the way that lets the client read the
// answer: half-close, then drop what the client still sends, for a bounded time and amount,
// because closing with unread data would reset the connection and could destroy the answer
// before the client reads it.
asio::awaitable<void> Refuse(tcp::socket& s, bhttp::status status) {
  using namespace std::chrono_literals;
  constexpr auto kDrainTime = 2s;
  constexpr std::size_t kDrainLimit = 1024 * 1024;

  auto res = ErrorResponse(status);
  auto [ec, n] = co_await bhttp::async_write(s, res, kNoThrow);
  if (ec) co_return;
  s.shutdown(tcp::socket::shutdown_send, ec);

  asio::steady_timer deadline(s.get_executor(), kDrainTime);
  deadline.async_wait([&s](boost::system::error_code e) {
    if (!e) s.cancel();
  });
  for (std::size_t drained = 0; drained < kDrainLimit;) {
    auto [rec, got] =
        co_await s.async_read_some(asio::buffer(Scratch().data(), Scratch().size()), kNoThrow);
    if (rec) break;
    drained += got;
  }
}

// Reads the body of the request and drops it, so that the next request on the connection can be
// read. Errors are the parser's (a malformed body) or the socket's.
asio::awaitable<boost::system::error_code> DiscardBody(tcp::socket& s, beast::flat_buffer& buffer,
                                                       Parser& parser) {
  while (!parser.is_done()) {
    parser.get().body().data = Scratch().data();
    parser.get().body().size = Scratch().size();
    auto [ec, n] = co_await bhttp::async_read(s, buffer, parser, kNoThrow);
    if (ec && ec != bhttp::error::need_buffer) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const Handler& h) {
  beast::flat_buffer buffer(kBufferLimit);
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the body is discarded as it arrives

    if (auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kNoThrow); ec) {
      if (auto status = RefusalFor(ec, parser)) co_await Refuse(socket, *status);
      co_return;
    }
    const auto& req = parser.get();
    if (auto status = RefusalFor(req)) {
      co_await Refuse(socket, *status);
      co_return;
    }
    auto target = ParseRequestTarget(req.target(), req.method());
    if (!target) {
      co_await Refuse(socket, bhttp::status::bad_request);
      co_return;
    }

    if (!parser.is_done()) {
      if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kNoThrow);
        if (ec) co_return;
      }
      if (auto ec = co_await DiscardBody(socket, buffer, parser)) {
        if (IsParseError(ec)) co_await Refuse(socket, bhttp::status::bad_request);
        co_return;
      }
    }

    ResponseWriter::Message res;
    ResponseWriter w(res);
    const Request r{req.method(),  req.method_string(),          req.target(), target->path,
                    target->query, std::min(req.version(), 11U), req.base()};
    try {
      h(w, r);
    } catch (const std::exception& e) {
      LogFault(socket, e.what());
      co_return;
    } catch (...) {
      LogFault(socket, "unknown exception");
      co_return;
    }

    const bool keep_alive = parser.keep_alive();
    FinishResponse(res, req.method() == bhttp::verb::head, keep_alive, req.version());
    auto [ec, n] = co_await bhttp::async_write(socket, res, kNoThrow);
    if (ec) co_return;
    if (!keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace platform::http
