#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/handler.hpp"
#include "platform/http/loop/fault_log.hpp"
#include "platform/http/loop/loop_state.hpp"
#include "platform/http/loop/readiness.hpp"
#include "platform/http/loop/system_memory.hpp"
#include "platform/http/wire/head_judge.hpp"
#include "platform/http/wire/head_scanner.hpp"
#include "platform/http/wire/response_head.hpp"

namespace platform::http {

// Serves the requests of one connection in order, each through `h`, until the client closes it,
// asks to close it, sends a request the server must refuse (answered, then closed) or `h`
// throws (closed without an answer, the reason logged on standard error) or sets a header field
// that cannot be sent (answered with a 500, then closed, the field logged). `h` must outlive the
// connection. No time-outs: a connection stays open as long as the client keeps it. `Stream` is
// an Asio stream with a Readiness: a TCP socket in the server, an in-memory stream under test.
template <class Stream>
boost::asio::awaitable<void, typename Stream::executor_type> ServeConnection(Stream s,
                                                                             const Handler& h);

// The sockets the server accepts, each on the loop that serves it.
using ServerSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

extern template boost::asio::awaitable<void, ServerSocket::executor_type> ServeConnection(
    ServerSocket s, const Handler& h);

namespace connection {

// Room for a whole head plus what a pipelining client sent after it.
inline constexpr std::size_t kBufferLimit = kHeadLimit + 16 * 1024;

// A connection's bytes received and not yet taken. It grows with what a client sends, so its
// memory goes back to the system once it is large.
using Buffer = boost::beast::basic_flat_buffer<std::pmr::polymorphic_allocator<char>>;

// How reading a request's body ended.
enum class BodyEnd : std::uint8_t {
  kWhole,      // at its end, with the next request's bytes, if any, still in the buffer
  kMalformed,  // its framing broke the grammar, or a chunk line or trailer outgrew the buffer
  kCutShort,   // the client stopped sending before its end, and may still read an answer
  kBroken,     // the stream failed
};

// One client connection. Its phases, each in one place:
//
//   between requests   Serve: what has arrived is taken without waiting; when nothing has, the
//                      connection is parked and its coroutine ends
//   parked             Park: nothing held but the stream and a wait for it to become readable
//   reading the head   ReadHead: every byte judged once, as it arrives; then JudgeHead
//   refusing           Refuse: the answer, a half-close and a bounded drain, then the end
//   continuing         a 100 (Continue) to a client that waits for one before its body
//   discarding         DiscardBody: the body framed and dropped
//   handling           Handle: the handler, whose fault ends the connection
//   writing            WriteHead, then Send: at once when the stream takes it all, else by
//                      waiting; a head with a field that cannot be sent is refused with 500
//
// A request's state is lent by the loop once its head has arrived whole and given back when its
// answer is written, or before its refusal, so a connection between requests, waiting on a head
// or draining holds none.
//
// While parked, and while it waits for the rest of a request or drains, a connection is on its
// loop's waiting list, from which room is made when descriptors or memory run short.
template <class Stream>
class Connection final : public Waiter {
 public:
  Connection(Stream s, const Handler& h)
      : loop_(LoopState::Of(s.get_executor())),
        stream_(std::move(s)),
        buffer_(kBufferLimit, std::pmr::polymorphic_allocator<char>(&loop_.memory)),
        h_(h) {}
  ~Connection() override { loop_.waiting.Leave(*this); }

  bool Yield() override {
    // One that its client has sent more to is about to be served, unless memory holds it back.
    if (!held_back_ && Ready::HasArrived(stream_)) return false;
    Ready::Close(stream_);
    yielded_ = true;
    return true;
  }

  // A connection's coroutines run on its stream's executor itself, not on a type-erased one,
  // which every suspension and resumption would go through.
  using Executor = typename Stream::executor_type;
  template <class T>
  using Awaitable = boost::asio::awaitable<T, Executor>;

  static Awaitable<void> Serve(std::unique_ptr<Connection> c) {
    bool served = false;
    for (;;) {
      if (c->buffer_.size() == 0) {
        // Let the loop serve the other connections first: by then this client has likely sent
        // its next request, which saves parking and waking this connection.
        if (served) co_await boost::asio::post(c->stream_.get_executor(), kAwait);
        const auto arrived = c->TakeArrived();
        if (!arrived) {
          Park(std::move(c));
          co_return;
        }
        if (*arrived) co_return;
      }
      if (!co_await c->ServeRequest()) co_return;
      served = true;
      c->answered_ = true;
    }
  }

 private:
  using Ready = Readiness<Stream>;
  static constexpr boost::asio::use_awaitable_t<Executor> kAwait{};
  static constexpr auto kNoThrow = boost::asio::as_tuple(kAwait);

  static void Park(std::unique_ptr<Connection> c) {
    c->buffer_.shrink_to_fit();
    Connection& ref = *c;
    // Only a connection that has been answered is idle: a new one waits for its first request.
    ref.loop_.waiting.Enter(ref, ref.answered_ ? Wait::kIdle : Wait::kUnfinished);
    Ready::WaitReadable(ref.stream_, ref.buffer_,
                        [c = std::move(c)](boost::system::error_code ec) mutable {
                          if (ec) return;
                          c->loop_.waiting.Leave(*c);
                          auto ex = c->stream_.get_executor();
                          boost::asio::co_spawn(ex, Serve(std::move(c)), boost::asio::detached);
                        });
  }

  // Serves the request whose first bytes are in the buffer; returns whether the connection
  // stays open for another.
  Awaitable<bool> ServeRequest() {
    namespace bhttp = boost::beast::http;
    HeadScanner scan;
    // Most heads have arrived whole by now: only one that has not is awaited.
    auto verdict = ScanArrived(scan);
    if (verdict == HeadScanner::Verdict::kIncomplete) verdict = co_await ReadHead(scan);
    switch (verdict) {
      case HeadScanner::Verdict::kRefused:
        co_await Refuse(scan.refusal());
        co_return false;
      case HeadScanner::Verdict::kIncomplete:  // the client went away
        co_return false;
      case HeadScanner::Verdict::kComplete:
        break;
    }
    // The refusals below give the request's state back first, so the drain holds none.
    std::optional<PooledRequestState> state(loop_.requests.Take());
    RequestState& request = **state;
    request.head.assign(Unread().substr(0, scan.size()));
    buffer_.consume(scan.size());
    const auto checked = JudgeHead(request.head, scan, request.fields, request.decoded_path);
    if (!checked) {
      state.reset();
      co_await Refuse(checked.error());
      co_return false;
    }

    if (checked->body.kind != BodyFraming::Kind::kNone) {
      if (checked->expects_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const auto out = boost::asio::buffer(kContinue);
        boost::system::error_code ec;
        if (auto rest = Send(out, ec)) ec = co_await std::move(*rest);
        if (ec) co_return false;
      }
      switch (co_await DiscardBody(request.ReadyBody(checked->body))) {
        case BodyEnd::kWhole:
          break;
        case BodyEnd::kMalformed:
        case BodyEnd::kCutShort:
          state.reset();
          co_await Refuse(bhttp::status::bad_request);
          co_return false;
        case BodyEnd::kBroken:
          co_return false;
      }
    }
    // From here the request is being handled and answered: it no longer yields.
    loop_.waiting.Leave(*this);

    ResponseWriter::Message& res = request.response;
    if (checked->target.answerer == Answerer::kHandler) {
      const Request r{checked->method,
                      checked->method_string,
                      checked->target_string,
                      checked->target.path,
                      checked->target.query,
                      checked->version,
                      RequestFields(request.fields)};
      if (!Handle(res, r)) co_return false;
    }

    const Framing f{checked->method == bhttp::verb::head, checked->keep_alive, checked->version,
                    loop_.date.Now()};
    const auto body = WriteHead(res, f, request.response_head);
    if (!body) {
      // A fault of the handler's, found only now: the answer it wrote cannot go.
      LogFault(Ready::Peer(stream_), Describe(body.error()));
      state.reset();
      co_await Refuse(bhttp::status::internal_server_error);
      co_return false;
    }
    const std::array<boost::asio::const_buffer, 2> out{boost::asio::buffer(request.response_head),
                                                       boost::asio::buffer(*body)};
    boost::system::error_code ec;
    if (auto rest = Send(out, ec)) ec = co_await std::move(*rest);
    if (ec) co_return false;
    // A connection that ends is closed with its stream, which sends the FIN: no shutdown first.
    co_return checked->keep_alive;
  }

  // Judges what has arrived of the head. The empty lines `scan` skips are dropped as they are
  // judged.
  HeadScanner::Verdict ScanArrived(HeadScanner& scan) {
    const auto verdict = scan.Scan(Unread());
    buffer_.consume(scan.TakeSkipped());
    return verdict;
  }

  // Reads until `scan` has judged a whole head or refused one; kIncomplete when the client went
  // away first.
  Awaitable<HeadScanner::Verdict> ReadHead(HeadScanner& scan) {
    for (;;) {
      if (co_await ReadMore()) co_return HeadScanner::Verdict::kIncomplete;
      if (const auto verdict = ScanArrived(scan); verdict != HeadScanner::Verdict::kIncomplete) {
        co_return verdict;
      }
    }
  }

  // Feeds the body to `parser`, which drops it, until the request ends.
  Awaitable<BodyEnd> DiscardBody(BodyParser& parser) {
    namespace bhttp = boost::beast::http;
    // Beast 1.81 asserts (parse_chunk_header) that a last chunk it asked more bytes for comes
    // back with at least five, which a whole one always has: so once the parser has asked for
    // more, it is not called again with fewer.
    constexpr std::size_t kLeastAfterMore = 5;
    bool wants_more = false;
    for (;;) {
      if (buffer_.size() > (wants_more ? kLeastAfterMore - 1 : 0)) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (parser.is_done()) co_return BodyEnd::kWhole;
        if (ec && ec != bhttp::error::need_more) co_return BodyEnd::kMalformed;
        wants_more = ec == bhttp::error::need_more || used == 0;
        if (buffer_.size() > 0 && !wants_more) continue;
      }
      if (auto ec = co_await ReadMore()) {
        if (ec == bhttp::error::buffer_overflow) co_return BodyEnd::kMalformed;
        co_return ec == boost::asio::error::eof ? BodyEnd::kCutShort : BodyEnd::kBroken;
      }
    }
  }

  // Answers a refused request and ends the connection the way that lets the client read the
  // answer: half-close, then drop what the client still sends, for a bounded time and amount,
  // because closing with unread data would reset the connection and could destroy the answer
  // before the client reads it.
  Awaitable<void> Refuse(boost::beast::http::status s) {
    using namespace std::chrono_literals;
    constexpr auto kDrainTime = 2s;
    constexpr std::size_t kDrainLimit = 1024 * 1024;

    // Nothing more of the request is read, so its bytes go before the drain, which may last.
    buffer_.clear();
    buffer_.shrink_to_fit();
    // While the refusal is written, the request is being answered: it does not yield.
    loop_.waiting.Leave(*this);
    std::pmr::string answer;
    WriteRefusal(s, loop_.date.Now(), answer);
    const auto out = boost::asio::buffer(answer);
    boost::system::error_code sent;
    if (auto rest = Send(out, sent)) sent = co_await std::move(*rest);
    if (sent) co_return;
    Ready::HalfClose(stream_);
    loop_.waiting.Enter(*this, Wait::kUnfinished);

    // The deadline's handler may already be queued when the drain ends, and the stream gone
    // by the time it runs: it reaches the stream only through `draining`, which the drain
    // clears before it returns.
    boost::asio::steady_timer deadline(stream_.get_executor(), kDrainTime);
    auto draining = std::make_shared<Stream*>(&stream_);
    deadline.async_wait([draining](boost::system::error_code ec) {
      if (!ec && *draining != nullptr) Ready::Cancel(**draining);
    });
    for (std::size_t drained = 0; drained < kDrainLimit;) {
      auto [ec, got] = co_await stream_.async_read_some(loop_.Scratch(), kNoThrow);
      if (ec) break;
      drained += got;
    }
    *draining = nullptr;
  }

  // Calls the handler; false when it threw, which ends the connection.
  bool Handle(ResponseWriter::Message& res, const Request& r) {
    ResponseWriter w(res);
    try {
      h_(w, r);
      return true;
    } catch (const std::exception& e) {
      LogFault(Ready::Peer(stream_), e.what());
    } catch (...) {
      LogFault(Ready::Peer(stream_), "unknown exception");
    }
    return false;
  }

  // Writes `out` at once when the stream takes it all, the common case, so that the request's
  // state is given back without waiting, and returns none; else returns the wait that writes the
  // rest, to be awaited while `out` lives. `ec` is the error of the write at once.
  template <class Buffers>
  std::optional<Awaitable<boost::system::error_code>> Send(const Buffers& out,
                                                           boost::system::error_code& ec) {
    const std::size_t sent = Ready::WriteNow(stream_, out, ec);
    if (ec != boost::asio::error::would_block && (ec || sent == boost::asio::buffer_size(out))) {
      return std::nullopt;
    }
    ec = {};
    return WriteRest(out, sent);
  }

  template <class Buffers>
  Awaitable<boost::system::error_code> WriteRest(const Buffers& out, std::size_t sent) {
    boost::beast::buffers_suffix<Buffers> rest(out);
    rest.consume(sent);
    auto [ec, n] = co_await boost::asio::async_write(stream_, rest, kNoThrow);
    co_return ec;
  }

  // Takes what the client has sent without waiting, through the loop's scratch area so that a
  // read that finds nothing needs no buffer of the connection's. None when nothing has arrived,
  // else the read's error (eof when the client has closed).
  std::optional<boost::system::error_code> TakeArrived() {
    boost::system::error_code ec;
    const auto scratch = loop_.Scratch();
    const std::size_t n = Ready::ReadNow(stream_, scratch, ec);
    if (ec == boost::asio::error::would_block) return std::nullopt;
    if (!ec) buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(n), scratch, n));
    return ec;
  }

  // Waits for more of the request; returns the read's error (eof when the client has closed), or
  // buffer_overflow when the buffer is full, which only a body's chunk line or trailer can fill:
  // a head is refused before.
  Awaitable<boost::system::error_code> ReadMore() {
    using namespace std::chrono_literals;
    loop_.waiting.Enter(*this, Wait::kUnfinished);
    // Past the bound on what the connections' buffers hold, nothing more is taken until room has
    // been made, or until this connection is one that yields.
    for (auto pause = 1ms; loop_.OverMemory(); pause = std::min<decltype(pause)>(pause * 2, 1s)) {
      held_back_ = true;
      boost::asio::steady_timer wait(stream_.get_executor(), pause);
      co_await wait.async_wait(kNoThrow);
      held_back_ = false;
      if (yielded_) co_return boost::asio::error::operation_aborted;
    }
    const std::size_t room = boost::beast::read_size(buffer_, 64 * 1024);
    if (room == 0) co_return boost::beast::http::error::buffer_overflow;
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kNoThrow);
    buffer_.commit(n);
    co_return ec;
  }

  [[nodiscard]] std::string_view Unread() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  LoopState& loop_;
  Stream stream_;
  Buffer buffer_;  // draws on the loop's counted memory, which must outlive it
  const Handler& h_;
  bool answered_ = false;   // a request has been answered on it
  bool yielded_ = false;    // closed to make room
  bool held_back_ = false;  // waiting for room in memory before it reads more
};

}  // namespace connection

template <class Stream>
boost::asio::awaitable<void, typename Stream::executor_type> ServeConnection(Stream s,
                                                                             const Handler& h) {
  return connection::Connection<Stream>::Serve(
      std::make_unique<connection::Connection<Stream>>(std::move(s), h));
}

}  // namespace platform::http
