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
#include <variant>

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
#include "platform/http/loop/steps.hpp"
#include "platform/http/wire/head_judge.hpp"
#include "platform/http/wire/head_scanner.hpp"
#include "platform/http/wire/response_head.hpp"

namespace platform::http {

// Serves the requests of one connection in order, each through `h`, until the client closes it,
// asks to close it, sends a request the server must refuse (answered, then closed) or `h`
// throws (closed without an answer, the reason logged on standard error) or sets a header field
// that cannot be sent (answered with a 500, then closed, the field logged); or until it is
// closed to make room while it waits on its client. A close that the server begins lingers, so
// that the client can read every answer it was sent. `h` must outlive the connection. No
// time-outs: a connection stays open as long as the client keeps it. Returns once
// nothing more can be done without waiting; the connection goes on in the handlers of its
// stream's executor, which owns it. `Stream` is an Asio stream with a Readiness: a TCP socket in
// the server, an in-memory stream under test.
template <class Stream>
void ServeConnection(Stream s, const Handler& h);

// The sockets the server accepts, each on the loop that serves it.
using ServerSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

extern template void ServeConnection(ServerSocket s, const Handler& h);

namespace connection {

// Room for a whole head plus what a pipelining client sent after it.
inline constexpr std::size_t kBufferLimit = kHeadLimit + 16 * 1024;

// A connection's bytes received and not yet taken. It grows with what a client sends, so its
// memory goes back to the system once it is large.
using Buffer = boost::beast::basic_flat_buffer<std::pmr::polymorphic_allocator<char>>;

// How reading a request's body ended.
enum class BodyEnd : std::uint8_t {
  kWhole,      // at its end, with the next request's bytes, if any, still in the buffer
  kMalformed,  // its framing broke the grammar
  kTooLarge,   // a chunk line, or the trailer fields, outgrew what a head may hold
  kCutShort,   // the client stopped sending before its end, and may still read an answer
  kBroken,     // the stream failed
};

// One client connection. Its phases, each in one place:
//
//   between requests   Run: what has arrived is taken without waiting; when nothing has, the
//                      connection is parked
//   parked             Park: nothing held but the stream and a wait for it to become readable
//   reading the head   AnswerAtOnce when it came whole, else TakeHead, which judges it from
//                      its start again as its bytes arrive (the verdict never depends on how
//                      they were cut); then JudgeHead, in AfterScan
//   continuing         a 100 (Continue) to a client that waits for one before its body
//   discarding         DiscardBody: the body framed and dropped
//   handling           Handle, in Answer: the handler, whose fault ends the connection
//   writing            WriteHead, then what the stream takes at once, the rest by waiting; a
//                      head with a field that cannot be sent is refused with 500
//   refusing           Refuse: the answer to a request the server will not serve
//   closing            Linger: a half-close and a bounded drain, then the end
//
// The phases that wait are the steps of Finish, a coroutine of the request that needs one: a
// request that came whole and whose answer the stream takes at once is served with plain calls.
// What each step waits on its client for, and so whether it may yield, is WaitsOn's; Run,
// Finish and Linger alone put the connection on its loop's waiting list, by that table.
//
// A request's state is lent by the loop once its head has arrived whole and given back when its
// answer is written, or before its refusal, so a connection between requests, waiting on a head
// or closing holds none.
template <class Stream>
class Connection final : public Waiter {
 public:
  Connection(Stream s, const Handler& h)
      : loop_(LoopState::Of(s.get_executor())),
        stream_(std::move(s)),
        buffer_(kBufferLimit, std::pmr::polymorphic_allocator<char>(&loop_.memory)),
        h_(h) {}
  ~Connection() override {
    loop_.waiting.Leave(*this);
    // The last closing connection to go stops the loop's deadline.
    loop_.closing.Disarm();
  }

  bool Close(Wait kind) override {
    // One waiting to read a request whose client has sent more is about to be served, unless
    // memory holds it back; what a closing or stalled one would read serves nothing.
    const bool reads_requests = kind == Wait::kIdle || kind == Wait::kUnfinished;
    if (reads_requests && !held_back_ && Ready::HasArrived(stream_)) return false;
    Ready::Close(stream_);
    closed_for_room_ = true;
    return true;
  }

  // A connection's coroutines run on its stream's executor itself, not on a type-erased one,
  // which every suspension and resumption would go through.
  using Executor = typename Stream::executor_type;
  template <class T>
  using Awaitable = boost::asio::awaitable<T, Executor>;

  // Serves from between requests. What has arrived is served at once, with no coroutine, while
  // each request came whole, has no body and its answer is taken at once, as nearly every one
  // does; the first request that must wait goes to Finish, which hands the connection back once
  // that request is answered. When nothing has arrived, the connection is parked.
  static void Run(std::unique_ptr<Connection> c) {
    for (;;) {
      if (c->buffer_.size() == 0) {
        const auto arrived = c->TakeArrived();
        if (!arrived) {
          Park(std::move(c));
          return;
        }
        if (*arrived) return;
      }
      Step step = c->AnswerAtOnce();
      if (std::holds_alternative<Ended>(step)) return;
      if (std::holds_alternative<Closing>(step)) return Linger(std::move(c));
      if (!std::holds_alternative<Answered>(step)) {
        auto ex = c->stream_.get_executor();
        boost::asio::co_spawn(ex, Finish(std::move(c), std::move(step)), boost::asio::detached);
        return;
      }
      c->answered_ = true;
      if (c->buffer_.size() == 0) {
        // Let the loop serve the other connections first: by then this client has likely sent
        // its next request, which saves parking and waking this connection.
        RunLater(std::move(c));
        return;
      }
    }
  }

 private:
  using Ready = Readiness<Stream>;
  static constexpr boost::asio::use_awaitable_t<Executor> kAwait{};
  static constexpr auto kNoThrow = boost::asio::as_tuple(kAwait);

  static void RunLater(std::unique_ptr<Connection> c) {
    auto ex = c->stream_.get_executor();
    boost::asio::post(ex, [c = std::move(c)]() mutable { Run(std::move(c)); });
  }

  static void Park(std::unique_ptr<Connection> c) {
    c->buffer_.shrink_to_fit();
    Connection& ref = *c;
    ref.loop_.waiting.Enter(ref, *WaitsOn(Parked{ref.answered_}));
    Ready::WaitReadable(ref.stream_, ref.buffer_,
                        [c = std::move(c)](boost::system::error_code ec) mutable {
                          if (ec) return;
                          c->loop_.waiting.Leave(*c);
                          Run(std::move(c));
                        });
  }

  // Takes a request through the steps it waits at, one after another, until it is answered; then
  // serving at once goes on from the loop, not from within this coroutine, which would nest a
  // call for every request of a pipeline that waits. Each step is a coroutine of its own, so that
  // the frames held while waiting hold only what that step needs.
  static Awaitable<void> Finish(std::unique_ptr<Connection> c, Step step) {
    // A fault that escapes a step ends the connection, and is logged as a handler's is: the
    // coroutine runs detached, which would drop it unseen.
    try {
      for (;;) {
        if (const auto waits = WaitsOn(step)) {
          c->loop_.waiting.Enter(*c, *waits);
        } else {
          c->loop_.waiting.Leave(*c);
        }
        if (std::holds_alternative<Answered>(step)) {
          c->answered_ = true;
          RunLater(std::move(c));
          co_return;
        }
        if (std::holds_alternative<Ended>(step)) co_return;
        if (std::holds_alternative<HeadToRead>(step)) {
          step = co_await c->TakeHead();
        } else if (auto* body = std::get_if<BodyToRead>(&step)) {
          step = co_await c->TakeBody(std::move(body->request));
        } else if (auto* read = std::get_if<ToAnswer>(&step)) {
          step = c->Answer(std::move(read->request));
        } else if (auto* unsent = std::get_if<AnswerToSend>(&step)) {
          step = co_await c->SendRest(std::move(*unsent));
        } else if (const auto* refusal = std::get_if<Refusal>(&step)) {
          step = co_await c->Refuse(*refusal);
        } else {
          Linger(std::move(c));
          co_return;
        }
      }
    } catch (const std::exception& e) {
      if (c) LogFault(Ready::Peer(c->stream_), e.what());
    } catch (...) {
      if (c) LogFault(Ready::Peer(c->stream_), "unknown exception");
    }
  }

  // Reads a head from the start of the buffer until it is whole or refused.
  Awaitable<Step> TakeHead() {
    // Its field lines are noted in memory that grows with them, counted as buffers are.
    HeadScanner scan(&loop_.memory);
    auto verdict = ScanArrived(scan);
    if (verdict == HeadScanner::Verdict::kIncomplete) verdict = co_await ReadHead(scan);
    if (verdict == HeadScanner::Verdict::kIncomplete) co_return Ended{};  // the client left
    co_return AfterScan(scan, verdict);
  }

  // Reads the body of `request`, after a 100 (Continue) when the client waits for one.
  Awaitable<Step> TakeBody(Judged request) {
    if (request.checked.expects_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await SendAll(boost::asio::buffer(kContinue))) co_return Ended{};
    }
    namespace bhttp = boost::beast::http;
    const bool head_request = request.checked.method == bhttp::verb::head;
    const auto parser = request.state->ReadyBody(request.checked.body);
    if (!parser) {
      // The server's own fault: the framing it judged does not frame.
      LogFault(Ready::Peer(stream_),
               "the body parser refused its framing: " + parser.error().message());
      co_return Refusal{bhttp::status::internal_server_error, head_request};
    }
    switch (co_await DiscardBody(**parser)) {
      case BodyEnd::kWhole:
        co_return ToAnswer{std::move(request)};
      case BodyEnd::kMalformed:
      case BodyEnd::kCutShort:
        // The request's state goes with this frame, before the refusal.
        co_return Refusal{bhttp::status::bad_request, head_request};
      case BodyEnd::kTooLarge:
        // As a head's fields over the limit are (RFC 6585 section 5).
        co_return Refusal{bhttp::status::request_header_fields_too_large, head_request};
      case BodyEnd::kBroken:
        break;
    }
    co_return Ended{};
  }

  Awaitable<Step> SendRest(AnswerToSend unsent) {
    const auto out = AnswerBuffers(unsent.request, unsent.body);
    if (co_await WriteRest(out, unsent.sent)) co_return Ended{};
    co_return AfterAnswer(unsent.request.checked);
  }

  // Serves the request whose first bytes are in the buffer as far as it can without waiting.
  Step AnswerAtOnce() {
    // The field lines of a head that came whole are noted on the stack, but for a long head's.
    std::array<std::byte, 1024> on_stack;
    std::pmr::monotonic_buffer_resource memory(on_stack.data(), on_stack.size(), &loop_.memory);
    HeadScanner scan(&memory);
    const auto verdict = ScanArrived(scan);
    if (verdict == HeadScanner::Verdict::kIncomplete) return HeadToRead{};
    return AfterScan(scan, verdict);
  }

  // What follows a head that `scan` has judged whole or refused.
  Step AfterScan(const HeadScanner& scan, HeadScanner::Verdict verdict) {
    if (verdict == HeadScanner::Verdict::kRefused) {
      return Refusal{scan.refusal(), IsHead(scan, Unread())};
    }
    // The state is lent only now, and a refusal gives it back first, so the drain holds none.
    Judged request{loop_.requests.Take(), {}};
    RequestState& state = *request.state;
    state.head.assign(Unread().substr(0, scan.size()));
    buffer_.consume(scan.size());
    auto checked = JudgeHead(state.head, scan, state.fields, state.decoded_path);
    if (!checked) return Refusal{checked.error(), IsHead(scan, state.head)};
    request.checked = *checked;
    if (request.checked.body.kind != BodyFraming::Kind::kNone) {
      return BodyToRead{std::move(request)};
    }
    return Answer(std::move(request));
  }

  // Whether the head that `scan` judged, which `head` begins with, is a HEAD request's, for a
  // refusal: methods are case-sensitive (RFC 9110 section 9.1), and a head refused before its
  // method ended has none.
  static bool IsHead(const HeadScanner& scan, std::string_view head) {
    return scan.method().In(head) == "HEAD";
  }

  // Handles a request that has been read whole and writes what the stream takes of its answer at
  // once.
  Step Answer(Judged request) {
    namespace bhttp = boost::beast::http;
    RequestState& state = *request.state;
    const CheckedRequest& checked = request.checked;
    // "OPTIONS *" asks about the server, not a resource: an empty 200 (RFC 9110 section 9.3.7).
    if (checked.target.answerer == Answerer::kHandler) {
      const Request r{checked.method,
                      checked.method_string,
                      checked.target_string,
                      checked.target.path,
                      checked.target.query,
                      checked.version,
                      RequestFields(state.fields)};
      // Answers already written may still be on their way: the close lingers for them.
      if (!Handle(state.response, r)) return Closing{};
    }
    const Framing f{checked.method == bhttp::verb::head, checked.keep_alive, checked.version,
                    loop_.date.Now()};
    const auto body = WriteHead(state.response, f, state.response_head);
    if (!body) {
      // A fault of the handler's, found only now: the answer it wrote cannot go.
      LogFault(Ready::Peer(stream_), Describe(body.error()));
      return Refusal{bhttp::status::internal_server_error, f.head_request};
    }
    const auto out = AnswerBuffers(request, *body);
    const auto sent = WriteNow(out);
    if (!sent) return Ended{};
    if (*sent < boost::asio::buffer_size(out)) {
      return AnswerToSend{std::move(request), *body, *sent};
    }
    return AfterAnswer(checked);
  }

  // Once an answer is written: the next request, or a close that lets the client read it.
  static Step AfterAnswer(const CheckedRequest& checked) {
    if (checked.keep_alive) return Answered{};
    return Closing{};
  }

  static std::array<boost::asio::const_buffer, 2> AnswerBuffers(const Judged& request,
                                                                std::string_view body) {
    return {boost::asio::buffer(request.state->response_head), boost::asio::buffer(body)};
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
        // What the parser must take at once, a chunk line or the last chunk with the trailer
        // fields, is bounded as a head is: it is shown at most a head's worth of bytes, and one
        // that needs more is refused. Beast bounds neither, and throws on a field too long.
        const std::size_t shown = std::min(buffer_.size(), kHeadLimit);
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(buffer_.data().data(), shown), ec);
        buffer_.consume(used);
        if (parser.is_done()) co_return BodyEnd::kWhole;
        if (ec == bhttp::error::need_more && used == 0 && shown == kHeadLimit) {
          co_return BodyEnd::kTooLarge;
        }
        if (ec && ec != bhttp::error::need_more) co_return BodyEnd::kMalformed;
        wants_more = ec == bhttp::error::need_more || used == 0;
        if (buffer_.size() > 0 && !wants_more) continue;
      }
      if (auto ec = co_await ReadMore()) {
        if (ec == bhttp::error::buffer_overflow) co_return BodyEnd::kTooLarge;
        co_return ec == boost::asio::error::eof ? BodyEnd::kCutShort : BodyEnd::kBroken;
      }
    }
  }

  // Answers a request the server will not serve; the connection then closes.
  Awaitable<Step> Refuse(Refusal r) {
    // Nothing more of the request is read, so its bytes go before the close, which may last.
    buffer_.clear();
    buffer_.shrink_to_fit();
    std::pmr::string answer;
    WriteRefusal(r.status, r.head_request, loop_.date.Now(), answer);
    if (!co_await SendAll(boost::asio::buffer(answer))) co_return Ended{};
    co_return Closing{};
  }

  // Ends the connection the way that lets the client read all it was sent: a half-close, then
  // what the client still sends dropped until it closes, for a bounded amount and, by the loop's
  // CloseDeadline, time. Closing with unread bytes, or with bytes still to come, would reset the
  // connection, and a reset destroys what the client has yet to receive.
  static void Linger(std::unique_ptr<Connection> c) {
    c->buffer_.clear();
    c->buffer_.shrink_to_fit();
    Ready::HalfClose(c->stream_);
    c->loop_.waiting.Enter(*c, *WaitsOn(Closing{}));
    c->loop_.closing.Arm();
    Drain(std::move(c));
  }

  // Drops what has arrived, then waits for more, until the client closes or has sent the most
  // that is read.
  static void Drain(std::unique_ptr<Connection> c) {
    // A stream that cannot wait without reading leaves what it read in the buffer.
    c->drained_ += c->buffer_.size();
    c->buffer_.clear();
    while (c->drained_ < CloseDeadline::kDrainBytes) {
      boost::system::error_code ec;
      c->drained_ += Ready::ReadNow(c->stream_, c->loop_.Scratch(), ec);
      if (ec == boost::asio::error::would_block) {
        Connection& ref = *c;
        Ready::WaitReadable(ref.stream_, ref.buffer_,
                            [c = std::move(c)](boost::system::error_code waited) mutable {
                              if (!waited) Drain(std::move(c));
                            });
        return;
      }
      if (ec) return;
    }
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

  // Writes what the stream takes of `out` at once; none when the stream failed.
  template <class Buffers>
  std::optional<std::size_t> WriteNow(const Buffers& out) {
    boost::system::error_code ec;
    const std::size_t sent = Ready::WriteNow(stream_, out, ec);
    if (ec && ec != boost::asio::error::would_block) return std::nullopt;
    return sent;
  }

  // Writes all of `out`; false when the stream failed.
  template <class Buffers>
  Awaitable<bool> SendAll(const Buffers& out) {
    const auto sent = WriteNow(out);
    if (!sent) co_return false;
    if (*sent == boost::asio::buffer_size(out)) co_return true;
    co_return !co_await WriteRest(out, *sent);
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
    // Past the bound on what the connections' buffers hold, nothing more is taken until room has
    // been made, or until this connection is one that yields.
    for (auto pause = 1ms; loop_.OverMemory(); pause = std::min<decltype(pause)>(pause * 2, 1s)) {
      held_back_ = true;
      boost::asio::steady_timer wait(stream_.get_executor(), pause);
      co_await wait.async_wait(kNoThrow);
      held_back_ = false;
      if (closed_for_room_) co_return boost::asio::error::operation_aborted;
    }
    const std::size_t space = boost::beast::read_size(buffer_, 64 * 1024);
    if (space == 0) co_return boost::beast::http::error::buffer_overflow;
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(space), kNoThrow);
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
  bool answered_ = false;         // a request has been answered on it
  bool closed_for_room_ = false;  // closed to make room
  bool held_back_ = false;        // waiting for room in memory before it reads more
  std::size_t drained_ = 0;       // dropped while it closes
};

}  // namespace connection

template <class Stream>
void ServeConnection(Stream s, const Handler& h) {
  connection::Connection<Stream>::Run(
      std::make_unique<connection::Connection<Stream>>(std::move(s), h));
}

}  // namespace platform::http
