#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/handler.hpp"
#include "platform/http/loop/counted_memory.hpp"
#include "platform/http/loop/fault_log.hpp"
#include "platform/http/loop/loop_state.hpp"
#include "platform/http/loop/polled_socket.hpp"
#include "platform/http/loop/readiness.hpp"
#include "platform/http/loop/steps.hpp"
#include "platform/http/loop/wait_memory.hpp"
#include "platform/http/wire/head_judge.hpp"
#include "platform/http/wire/head_scanner.hpp"
#include "platform/http/wire/response_head.hpp"

namespace platform::http {

// Serves the requests of one connection in order, each through `h`, until the client closes it,
// asks to close it, sends a request the server must refuse (answered, then closed) or `h`
// throws (closed without an answer, the reason logged on standard error) or sets a header field
// that cannot be sent (answered with a 500, then closed, the field logged) or memory runs short
// before its answer begins (answered with a 503, then closed, and room made); or until it is
// closed to make room while it waits on its client. A close that the server begins lingers, so
// that the client can read every answer it was sent. `h` must outlive the connection. No
// time-outs: a connection stays open as long as the client keeps it. Returns once
// nothing more can be done without waiting; the connection goes on in the handlers of its
// stream's executor, which owns it. `Stream` is an Asio stream with a Readiness: a TCP socket in
// the server, an in-memory stream under test.
template <class Stream>
void ServeConnection(Stream s, const Handler& h);

// The sockets the server accepts, each on the loop that serves it.
using ServerSocket = PolledSocket;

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

// What a step that cannot go on at once waits for.
enum class Await : std::uint8_t {
  kNothing,   // it has gone on to the next step
  kReadable,  // more of the request
  kWritable,  // room in the stream for the rest of an answer
  kRoom,      // room in memory, before it reads more
};

// One client connection. Its phases, each in one place:
//
//   between requests   Run: what has arrived is taken without waiting; when nothing has, the
//                      connection is parked
//   parked             Park: nothing held but the stream and a wait for it to become readable
//   reading the head   AnswerAtOnce when it came whole, else ReadHead, which judges it from
//                      its start again as its bytes arrive (the verdict never depends on how
//                      they were cut); then JudgeHead, in AfterScan
//   continuing         a 100 (Continue) to a client that waits for one before its body
//   discarding         ReadBody: the body framed and dropped
//   handling           Handle, in Answer: the handler, whose fault ends the connection
//   writing            WriteHead, then what the stream takes at once, the rest in SendRest; a
//                      head with a field that cannot be sent is refused with 500
//   refusing           SendRefusal: the answer to a request the server will not serve
//   closing            Linger: a half-close and a bounded drain, then the end
//
// No phase is a coroutine: a step that must wait keeps where it stands in the connection, as
// `step_`, and waits on its stream through memory of the connection's own, so that no wait
// allocates and what a waiting connection holds is the connection, its buffer and what its step
// noted, all of it in the loop's counted memory. What each step waits on its client for, and so
// whether it may yield, is WaitsOn's; Run, Go and Linger alone put the connection on its loop's
// waiting list, by that table. A failed allocation is a shortage of memory: room is made, and a
// request whose answer has not begun is refused with a 503; one whose answer has begun needs no
// more memory to finish it.
//
// A request's state is lent by the loop once its head has arrived whole and given back when its
// answer is written, or before its refusal, so a connection between requests, waiting on a head
// or closing holds none.
template <class Stream>
class Connection final : public Waiter {
 public:
  // A connection, in its loop's counted memory, which it is given back to.
  struct Free {
    void operator()(Connection* c) const {
      std::pmr::polymorphic_allocator<Connection>(&c->loop_.memory).delete_object(c);
    }
  };
  using Owned = std::unique_ptr<Connection, Free>;

  template <class... Args>
  static Owned Place(CountedMemory& memory, Args&&... args) {
    return Owned(
        std::pmr::polymorphic_allocator<Connection>(&memory).template new_object<Connection>(
            std::forward<Args>(args)...));
  }

  Connection(Stream s, const Handler& h)
      : loop_(LoopState::Of(s.get_executor())),
        stream_(std::move(s)),
        buffer_(kBufferLimit, std::pmr::polymorphic_allocator<char>(&loop_.memory)),
        h_(h) {
    loop_.memory.Count(Ready::kRecordBytes);
  }
  ~Connection() override {
    loop_.waiting.Leave(*this);
    // The last closing connection to go stops the loop's deadline.
    loop_.closing.Disarm();
    loop_.memory.Uncount(Ready::kRecordBytes);
  }

  bool Close(Wait kind) override {
    // One waiting to read a request whose client has sent more is about to be served, unless
    // memory holds it back; what a closing or stalled one would read serves nothing.
    const bool reads_requests = kind == Wait::kIdle || kind == Wait::kUnfinished;
    if (reads_requests && !room_wait_ && Ready::HasArrived(stream_)) return false;
    if (room_wait_) room_wait_->timer.cancel();
    // Answers its client has yet to read would be destroyed by a close: it lingers for them,
    // once its wait ends. A stalled answer cannot be saved.
    if (reads_requests && Ready::HasUnsent(stream_)) {
      yielded_ = Yielded::kToLinger;
      Ready::Cancel(stream_);
      return true;
    }
    yielded_ = Yielded::kClosed;
    Ready::Close(stream_);
    return true;
  }

  // Serves from between requests. What has arrived is served at once, with plain calls, while
  // each request came whole, has no body and its answer is taken at once, as nearly every one
  // does; the first request that must wait goes to Go, which hands the connection back once
  // that request is answered. When nothing has arrived, the connection is parked: at once when
  // the last read took all there was, since what comes next wakes it.
  static void Run(Owned c) {
    for (;;) {
      if (c->Unread().empty()) {
        if (!Ready::MayHaveArrived(c->stream_)) return Park(std::move(c));
        if (c->Attempt([&c] { return c->TakeArrived(); }) == Await::kReadable) {
          return Park(std::move(c));
        }
        // The client left, or memory ran short.
        if (!std::holds_alternative<Answered>(c->step_)) return Go(std::move(c));
      }
      (void)c->Attempt([&c] { return c->AnswerAtOnce(); });
      if (!std::holds_alternative<Answered>(c->step_)) return Go(std::move(c));
      c->answered_ = true;
    }
  }

 private:
  using Ready = Readiness<Stream>;
  using Executor = typename Stream::executor_type;
  // The one operation a connection waits on at a time: its handler holds the connection.
  using OwnWaitMemory = WaitMemory<96>;

  // What a connection goes on with after a wait or a post: it owns the connection, and draws its
  // operation's memory, where Asio runs the wait, from the connection's own. A handler of its
  // own type rather than a bound one, for which Asio would track the loop's work on every post.
  template <void (*Then)(Owned)>
  struct Continuation {
    using allocator_type = typename OwnWaitMemory::template Allocator<std::byte>;
    [[nodiscard]] allocator_type get_allocator() const noexcept { return c->wait_memory_.Get(); }
    void operator()() { Then(std::move(c)); }
    void operator()(const boost::system::error_code& ec) {
      c->waited_ = Outcome(ec);
      Then(std::move(c));
    }
    Owned c;
  };

  static void RunLater(Owned c) {
    const auto ex = c->stream_.get_executor();
    boost::asio::post(ex, Continuation<&Run>{std::move(c)});
  }

  static void Park(Owned c) {
    if (c->buffer_.capacity() > 0) c->buffer_.shrink_to_fit();
    c->loop_.waiting.Enter(*c, *WaitsOn(Parked{c->answered_}));
    WaitFor<&Unpark>(std::move(c), Await::kReadable);
  }

  static void Unpark(Owned c) {
    if (c->yielded_ == Yielded::kToLinger) return Linger(std::move(c));
    if (c->waited_ != Waited::kReady) return;
    c->loop_.waiting.Leave(*c);
    Run(std::move(c));
  }

  // Waits for `what`, then goes on with `Then`, which reads how the wait ended in `waited_`.
  template <void (*Then)(Owned)>
  static void WaitFor(Owned c, Await what) {
    Connection& ref = *c;
    Continuation<Then> resume{std::move(c)};
    switch (what) {
      case Await::kReadable:
        return Ready::WaitReadable(ref.stream_, ref.buffer_, std::move(resume));
      case Await::kWritable:
        return Ready::WaitWritable(ref.stream_, std::move(resume));
      case Await::kRoom:
        return ref.room_wait_->timer.async_wait(std::move(resume));
      case Await::kNothing:
        break;
    }
  }

  // Takes the connection through the steps of a request that waits, from `step_`, until one
  // waits on its stream or the request is answered; then serving at once goes on from the loop,
  // not from within this call, which would nest a call for every request of a pipeline that
  // waits.
  static void Go(Owned c) {
    (void)c->Attempt([&c] { return c->Keep(); });
    for (;;) {
      if (const auto waits = WaitsOn(c->step_)) {
        c->loop_.waiting.Enter(*c, *waits);
      } else {
        c->loop_.waiting.Leave(*c);
      }
      if (std::holds_alternative<Answered>(c->step_)) {
        c->answered_ = true;
        return RunLater(std::move(c));
      }
      if (std::holds_alternative<Ended>(c->step_)) return;
      if (std::holds_alternative<Closing>(c->step_)) return Linger(std::move(c));
      const Await next = c->Advance();
      if (next != Await::kNothing) return WaitFor<&Resume>(std::move(c), next);
    }
  }

  // After a wait of Go's: on, unless the connection was closed to make room meanwhile.
  static void Resume(Owned c) {
    if (c->yielded_ == Yielded::kToLinger) return Linger(std::move(c));
    if (c->yielded_ == Yielded::kClosed || c->waited_ == Waited::kAborted) {
      return;
    }
    Go(std::move(c));
  }

  // Does what the step can without waiting: on to the next step, or what it must wait for.
  Await Advance() {
    return Attempt([this] {
      if (auto* head = std::get_if<HeadToRead>(&step_)) return ReadHead(*head);
      if (auto* drop = std::get_if<HeadToDrop>(&step_)) return DropHead(*drop);
      if (auto* body = std::get_if<BodyToRead>(&step_)) return ReadBody(*body);
      if (auto* read = std::get_if<ToAnswer>(&step_)) return Answer(read->request);
      if (auto* unsent = std::get_if<AnswerToSend>(&step_)) return SendRest(*unsent);
      return SendRefusal(std::get<Refusal>(step_));
    });
  }

  // Runs `part` of a step. A fault that escapes it ends the connection, and is logged as a
  // handler's is; but a failed allocation is a shortage of memory.
  template <class Part>
  Await Attempt(Part part) {
    try {
      return part();
    } catch (const std::bad_alloc&) {
      step_ = ShortOfMemory();
    } catch (const std::exception& e) {
      LogFault(Ready::Peer(stream_), e.what());
      step_ = Ended{};
    } catch (...) {
      LogFault(Ready::Peer(stream_), "unknown exception");
      step_ = Ended{};
    }
    return Await::kNothing;
  }

  // After a failed allocation: room is made, and the request refused where its answer has not
  // begun; a refusal that found no memory for itself, or an answer begun, is closed instead.
  Step ShortOfMemory() {
    TellShortage();
    if (std::holds_alternative<Refusal>(step_) || std::holds_alternative<AnswerToSend>(step_)) {
      return Closing{};
    }
    return Refusal{boost::beast::http::status::service_unavailable, HeadRequested()};
  }

  // Memory ran short for this connection: room is made.
  void TellShortage() {
    if (loop_.memory_bound != nullptr) loop_.memory_bound->RanShort();
  }

  // Whether the request under way is a HEAD request, for a refusal that comes before its head
  // has been judged whole or after.
  [[nodiscard]] bool HeadRequested() const {
    const Judged* judged = nullptr;
    if (const auto* body = std::get_if<BodyToRead>(&step_)) judged = &body->request;
    if (const auto* read = std::get_if<ToAnswer>(&step_)) judged = &read->request;
    if (judged != nullptr) return judged->checked().method == boost::beast::http::verb::head;
    return Unread().starts_with("HEAD ");
  }

  // Reads a head from the start of the buffer until it is whole or refused.
  Await ReadHead(HeadToRead& h) {
    HeadScanner::Verdict verdict = HeadScanner::Verdict::kIncomplete;
    try {
      // Its field lines are noted in memory that grows with them, counted as buffers are.
      if (!h.scan) h.scan = PlaceIn<HeadScanner>(&loop_.memory, &loop_.memory);
      while ((verdict = ScanArrived(*h.scan)) == HeadScanner::Verdict::kIncomplete) {
        boost::system::error_code ec;
        if (const Await wait = ReadMore(ec); wait != Await::kNothing) return wait;
        if (ec) return End();  // the client left
      }
    } catch (const std::bad_alloc&) {
      // What a head over the limit is refused with does not depend on memory.
      TellShortage();
      step_ = HeadToDrop{0, 0, false, HeadRequested()};
      return Await::kNothing;
    }
    Step next = AfterScan(*h.scan, verdict);
    step_ = std::move(next);
    return Await::kNothing;
  }

  // Drops the rest of a head that memory ran short for, to find whether it ends within the
  // limit on a head, and refuses it: for the want of memory if it does, else as too large, as
  // the scanner would have. Its bytes so far are still in the buffer, and are dropped first.
  Await DropHead(HeadToDrop& d) {
    namespace bhttp = boost::beast::http;
    static constexpr std::string_view kEnd = "\r\n\r\n";
    // Judges `bytes`; a refusal once the head has ended or outgrown the limit.
    const auto judge = [&d](std::string_view bytes) -> std::optional<bhttp::status> {
      for (const char c : bytes) {
        if (d.size == kHeadLimit) {
          return d.in_fields ? bhttp::status::request_header_fields_too_large
                             : bhttp::status::uri_too_long;
        }
        ++d.size;
        d.in_fields = d.in_fields || c == '\n';
        d.matched = c == kEnd[d.matched] ? d.matched + 1 : (c == '\r' ? 1 : 0);
        if (d.matched == kEnd.size()) return bhttp::status::service_unavailable;
      }
      return std::nullopt;
    };
    for (;;) {
      // First what is in the buffer: the head so far, or what a stream that cannot wait without
      // reading read as it waited.
      if (const auto refusal = judge(Unread())) return Refuse(*refusal, d.head_request);
      buffer_.clear();
      if (WaitFailed()) return End();
      boost::system::error_code ec;
      const auto scratch = loop_.Scratch();
      const std::size_t n = Ready::ReadNow(stream_, scratch, ec);
      if (ec == boost::asio::error::would_block) return Await::kReadable;
      if (ec) return End();
      if (const auto refusal = judge({static_cast<const char*>(scratch.data()), n})) {
        return Refuse(*refusal, d.head_request);
      }
    }
  }

  // Reads the body of `b`'s request, after a 100 (Continue) when the client waits for one, and
  // drops it, until the request ends.
  Await ReadBody(BodyToRead& b) {
    namespace bhttp = boost::beast::http;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const CheckedRequest& checked = b.request.checked();
    const bool head_request = checked.method == bhttp::verb::head;
    if (checked.expects_continue && b.continue_sent < kContinue.size()) {
      if (WaitFailed()) return End();
      const auto sent = WriteNow(boost::asio::buffer(kContinue.substr(b.continue_sent)));
      if (!sent) return End();
      b.continue_sent += static_cast<std::uint8_t>(*sent);  // at most the 25 bytes of it
      if (b.continue_sent < kContinue.size()) return Await::kWritable;
    }
    RequestState& state = *b.request.state;
    if (!state.body) {
      if (const auto parser = state.ReadyBody(checked.body); !parser) {
        // The server's own fault: the framing it judged does not frame.
        LogFault(Ready::Peer(stream_),
                 "the body parser refused its framing: " + parser.error().message());
        return Refuse(bhttp::status::internal_server_error, head_request);
      }
    }
    BodyParser& parser = *state.body;
    // Beast 1.81 asserts (parse_chunk_header) that a last chunk it asked more bytes for comes
    // back with at least five, which a whole one always has: so once the parser has asked for
    // more, it is not called again with fewer.
    constexpr std::size_t kLeastAfterMore = 5;
    for (;;) {
      if (buffer_.size() > (b.wants_more ? kLeastAfterMore - 1 : 0)) {
        // What the parser must take at once, a chunk line or the last chunk with the trailer
        // fields, is bounded as a head is: it is shown at most a head's worth of bytes, and one
        // that needs more is refused. Beast bounds neither, and throws on a field too long.
        const std::size_t shown = std::min(buffer_.size(), kHeadLimit);
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(buffer_.data().data(), shown), ec);
        buffer_.consume(used);
        if (parser.is_done()) {
          Step next = ToAnswer{std::move(b.request)};
          step_ = std::move(next);
          return Await::kNothing;
        }
        if (ec == bhttp::error::need_more && used == 0 && shown == kHeadLimit) {
          // As a head's fields over the limit are (RFC 6585 section 5).
          return Refuse(bhttp::status::request_header_fields_too_large, head_request);
        }
        if (ec && ec != bhttp::error::need_more)
          return Refuse(bhttp::status::bad_request, head_request);
        b.wants_more = ec == bhttp::error::need_more || used == 0;
        if (buffer_.size() > 0 && !b.wants_more) continue;
      }
      boost::system::error_code ec;
      if (const Await wait = ReadMore(ec); wait != Await::kNothing) return wait;
      if (ec == bhttp::error::buffer_overflow) {
        return Refuse(bhttp::status::request_header_fields_too_large, head_request);
      }
      if (ec == boost::asio::error::eof) return Refuse(bhttp::status::bad_request, head_request);
      if (ec) return End();
    }
  }

  // The request is refused: its state goes with the step it was read in, before the refusal.
  Await Refuse(boost::beast::http::status status, bool head_request) {
    step_ = Refusal{status, head_request};
    return Await::kNothing;
  }

  Await End() {
    step_ = Ended{};
    return Await::kNothing;
  }

  Await SendRest(AnswerToSend& unsent) {
    if (WaitFailed()) return End();
    const auto out = AnswerBuffers(unsent.request);
    boost::beast::buffers_suffix<decltype(out)> rest(out);
    rest.consume(unsent.sent);
    const auto sent = WriteNow(rest);
    if (!sent) return End();
    unsent.sent += *sent;
    if (unsent.sent < boost::asio::buffer_size(out)) return Await::kWritable;
    AfterAnswer(unsent.request.checked());
    return Await::kNothing;
  }

  // Serves the request whose first bytes have arrived as far as it can without waiting; the step
  // stays Answered when it was answered and the connection stays open.
  Await AnswerAtOnce() {
    auto memory = loop_.ScanMemory();
    HeadScanner scan(memory.get());
    const auto verdict = ScanArrived(scan);
    if (verdict == HeadScanner::Verdict::kIncomplete) {
      step_ = HeadToRead{};
      return Await::kNothing;
    }
    auto judged = Judge(scan, verdict);
    if (auto* refusal = std::get_if<Refusal>(&judged)) {
      step_ = *refusal;
      return Await::kNothing;
    }
    Judged& request = std::get<Judged>(judged);
    if (request.checked().body.kind != BodyFraming::Kind::kNone) {
      step_ = BodyToRead{std::move(request)};
      return Await::kNothing;
    }
    try {
      return Answer(request);
    } catch (const std::bad_alloc&) {
      // Refused as the request it was to answer, which the step then is.
      step_ = ToAnswer{std::move(request)};
      throw;
    }
  }

  // What follows a head that `scan` has judged whole or refused.
  Step AfterScan(const HeadScanner& scan, HeadScanner::Verdict verdict) {
    auto judged = Judge(scan, verdict);
    if (auto* refusal = std::get_if<Refusal>(&judged)) return *refusal;
    Judged& request = std::get<Judged>(judged);
    if (request.checked().body.kind != BodyFraming::Kind::kNone) {
      return BodyToRead{std::move(request)};
    }
    return ToAnswer{std::move(request)};
  }

  // Judges the head that `scan` has judged whole or refused, from the front of what arrived,
  // which it then takes: the request to serve, or its refusal. The request's views point into
  // what arrived, which nothing overwrites before it is answered, unless it has a body, which is
  // read after it into the buffer: then they point into a copy in the request's state.
  // Inline, as Answer is: on the path of every request, where a call's entry and exit cost as
  // much as a step of their own.
  [[gnu::always_inline]] std::variant<Judged, Refusal> Judge(const HeadScanner& scan,
                                                             HeadScanner::Verdict verdict) {
    const std::string_view head = Unread().substr(0, scan.size());
    if (verdict == HeadScanner::Verdict::kRefused) {
      return Refusal{scan.refusal(), IsHead(scan, head)};
    }
    // The state is lent only now, and a refusal gives it back first, so the drain holds none.
    Judged request{loop_.requests.Take()};
    RequestState& state = *request.state;
    auto judged = JudgeHead(head, scan, state.memory, state.decoded_path, state.checked);
    if (judged && state.checked.body.kind != BodyFraming::Kind::kNone) {
      state.KeepHead(head);
      state.decoded_path.clear();
      judged = JudgeHead(state.head, scan, state.memory, state.decoded_path, state.checked);
    }
    if (!judged) return Refusal{judged.error(), IsHead(scan, head)};
    Consume(scan.size());
    return request;
  }

  // Whether the head that `scan` judged, which `head` begins with, is a HEAD request's, for a
  // refusal: methods are case-sensitive (RFC 9110 section 9.1), and a head refused before its
  // method ended has none.
  static bool IsHead(const HeadScanner& scan, std::string_view head) {
    return scan.method().In(head) == "HEAD";
  }

  // Handles a request that has been read whole and writes what the stream takes of its answer at
  // once. `request` may be the step's own, which the next step replaces.
  [[gnu::always_inline]] Await Answer(Judged& request) {
    namespace bhttp = boost::beast::http;
    RequestState& state = *request.state;
    const CheckedRequest& checked = state.checked;
    // "OPTIONS *" asks about the server, not a resource: an empty 200 (RFC 9110 section 9.3.7).
    if (checked.target.answerer == Answerer::kHandler) {
      const Request r{checked.method,
                      checked.method_string,
                      checked.target_string,
                      checked.target.path,
                      checked.target.query,
                      checked.version,
                      RequestFields(checked.fields)};
      // Answers already written may still be on their way: the close lingers for them.
      if (!Handle(state.response, r)) {
        step_ = Closing{};
        return Await::kNothing;
      }
    }
    const Framing f{checked.method == bhttp::verb::head, checked.keep_alive, checked.version,
                    loop_.date.Now()};
    const auto written = WriteHead(state.response, f, state.memory);
    if (!written) {
      // A fault of the handler's, found only now: the answer it wrote cannot go.
      LogFault(Ready::Peer(stream_), Describe(written.error()));
      return Refuse(bhttp::status::internal_server_error, f.head_request);
    }
    state.response_head = written->head;
    state.response_body = written->rest;
    const auto out = AnswerBuffers(request);
    const auto sent = WriteNow(out);
    if (!sent) return End();
    if (*sent < boost::asio::buffer_size(out)) {
      step_ = AnswerToSend{std::move(request), *sent};
    } else {
      AfterAnswer(checked);
    }
    return Await::kNothing;
  }

  // Once an answer is written: the next request, or a close that lets the client read it.
  void AfterAnswer(const CheckedRequest& checked) {
    if (!checked.keep_alive) {
      step_ = Closing{};
    } else if (!std::holds_alternative<Answered>(step_)) {
      step_ = Answered{};
    }
  }

  static std::array<boost::asio::const_buffer, 2> AnswerBuffers(const Judged& request) {
    return {boost::asio::buffer(request.state->response_head),
            boost::asio::buffer(request.state->response_body)};
  }

  // Judges what has arrived of the head. The empty lines `scan` skips are dropped as they are
  // judged.
  HeadScanner::Verdict ScanArrived(HeadScanner& scan) {
    const auto verdict = scan.Scan(Unread());
    Consume(scan.TakeSkipped());
    return verdict;
  }

  // Answers a request the server will not serve; the connection then closes. Nothing more of
  // the request is read, so its bytes make way for the answer, in the buffer.
  Await SendRefusal(Refusal& r) {
    if (!r.written) {
      buffer_.clear();
      std::array<std::byte, 2048> on_stack;
      std::pmr::monotonic_buffer_resource memory(on_stack.data(), on_stack.size(),
                                                 std::pmr::null_memory_resource());
      std::pmr::string answer(&memory);
      WriteRefusal(r.status, r.head_request, loop_.date.Now(), answer);
      buffer_.commit(
          boost::asio::buffer_copy(buffer_.prepare(answer.size()), boost::asio::buffer(answer)));
      r.written = true;
    } else if (WaitFailed()) {
      return End();
    }
    const auto sent = WriteNow(buffer_.data());
    if (!sent) return End();
    buffer_.consume(*sent);
    if (buffer_.size() > 0) return Await::kWritable;
    step_ = Closing{};
    return Await::kNothing;
  }

  // Ends the connection the way that lets the client read all it was sent: a half-close, then
  // what the client still sends dropped until it closes, for a bounded amount and, by the loop's
  // CloseDeadline, time. Closing with unread bytes, or with bytes still to come, would reset the
  // connection, and a reset destroys what the client has yet to receive.
  static void Linger(Owned c) {
    c->buffer_.clear();
    c->buffer_.shrink_to_fit();
    Ready::HalfClose(c->stream_);
    c->loop_.waiting.Enter(*c, *WaitsOn(Closing{}));
    c->loop_.closing.Arm();
    Drain(std::move(c));
  }

  // Drops what has arrived, then waits for more, until the client closes or has sent the most
  // that is read.
  static void Drain(Owned c) {
    // A stream that cannot wait without reading leaves what it read in the buffer.
    c->drained_ += static_cast<std::uint32_t>(c->buffer_.size());
    c->buffer_.clear();
    while (c->drained_ < CloseDeadline::kDrainBytes) {
      boost::system::error_code ec;
      c->drained_ += static_cast<std::uint32_t>(Ready::ReadNow(c->stream_, c->loop_.Scratch(), ec));
      if (ec == boost::asio::error::would_block) {
        return WaitFor<&DrainMore>(std::move(c), Await::kReadable);
      }
      if (ec) return;
    }
  }

  static void DrainMore(Owned c) {
    if (c->waited_ == Waited::kReady) Drain(std::move(c));
  }

  // Calls the handler; false when it threw, which ends the connection. Its failed allocation is
  // a shortage of memory, as the connection's own are.
  bool Handle(ResponseWriter::Message& res, const Request& r) {
    ResponseWriter w(res);
    try {
      h_(w, r);
      return true;
    } catch (const std::bad_alloc&) {
      throw;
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

  // Takes what the client has sent without waiting into the loop's scratch area, where it is
  // served from, so that a connection whose requests are answered at once needs no buffer of its
  // own: kReadable when nothing has arrived; the end of the connection when the client has closed
  // it or the stream failed.
  Await TakeArrived() {
    boost::system::error_code ec;
    const auto scratch = loop_.Scratch();
    const std::size_t n = Ready::ReadNow(stream_, scratch, ec);
    if (ec) return ec == boost::asio::error::would_block ? Await::kReadable : End();
    arrived_ = {static_cast<const char*>(scratch.data()), n};
    return Await::kNothing;
  }

  // Moves what is left in the scratch area into the buffer, as the connection leaves the loop's
  // turn, which lends the area to the next: unless the step drops it.
  Await Keep() {
    const std::string_view rest = std::exchange(arrived_, {});
    const bool dropped = std::holds_alternative<Refusal>(step_) ||
                         std::holds_alternative<Closing>(step_) ||
                         std::holds_alternative<Ended>(step_);
    if (!rest.empty() && !dropped) {
      buffer_.commit(
          boost::asio::buffer_copy(buffer_.prepare(rest.size()), boost::asio::buffer(rest)));
    }
    return Await::kNothing;
  }

  // Reads more of the request without waiting. kNothing once bytes came, or with the read's
  // error in `ec` (eof when the client has closed), or buffer_overflow when the buffer is full,
  // which only a body's chunk line or trailer can fill: a head is refused before. Past the bound
  // on what the connections hold, nothing more is taken until room has been made, or until
  // this connection is one that yields.
  Await ReadMore(boost::system::error_code& ec) {
    if (const Waited waited = std::exchange(waited_, Waited::kReady); waited != Waited::kReady) {
      ec = waited == Waited::kEnd ? boost::asio::error::eof
                                  : make_error_code(boost::system::errc::io_error);
      return Await::kNothing;
    }
    if (loop_.OverMemory()) {
      HoldBack();
      return Await::kRoom;
    }
    room_wait_.reset();
    const std::size_t space = boost::beast::read_size(buffer_, 64 * 1024);
    if (space == 0) {
      ec = boost::beast::http::error::buffer_overflow;
      return Await::kNothing;
    }
    buffer_.commit(Ready::ReadNow(stream_, buffer_.prepare(space), ec));
    if (ec == boost::asio::error::would_block) {
      ec = {};
      return Await::kReadable;
    }
    return Await::kNothing;
  }

  // Whether the last wait ended otherwise than with what it waited for, which ends the stream
  // for a step that writes; forgotten once asked.
  bool WaitFailed() { return std::exchange(waited_, Waited::kReady) != Waited::kReady; }

  // Readies the wait for room in memory: a pause that doubles while room has yet to be made.
  void HoldBack() {
    using namespace std::chrono_literals;
    if (!room_wait_) {
      room_wait_ = std::make_unique<RoomWait>(stream_.get_executor());
    } else {
      room_wait_->pause = std::min<std::chrono::milliseconds>(room_wait_->pause * 2, 1s);
    }
    room_wait_->timer.expires_after(room_wait_->pause);
  }

  // The bytes that have arrived and are not yet taken: in the scratch area while the loop's turn
  // serves them, else in the buffer.
  [[nodiscard]] std::string_view Unread() const {
    if (!arrived_.empty()) return arrived_;
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  void Consume(std::size_t n) {
    if (!arrived_.empty()) {
      arrived_.remove_prefix(n);
    } else {
      buffer_.consume(n);
    }
  }

  // How the last wait ended.
  enum class Waited : std::uint8_t {
    kReady,    // what it waited for came
    kEnd,      // the stream ended: one that cannot wait without reading read its end
    kAborted,  // cancelled, as the connection was made to yield
    kFailed,   // the stream failed
  };
  static Waited Outcome(const boost::system::error_code& ec) {
    if (!ec) return Waited::kReady;
    if (ec == boost::asio::error::operation_aborted) return Waited::kAborted;
    return ec == boost::asio::error::eof ? Waited::kEnd : Waited::kFailed;
  }

  // Made to yield: closed, or to close the lingering way once its wait ends.
  enum class Yielded : std::uint8_t { kNo, kClosed, kToLinger };

  // The wait for room in memory, while memory holds the connection back: a pause that doubles
  // while room has yet to be made.
  struct RoomWait {
    explicit RoomWait(const Executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::chrono::milliseconds pause{1};
  };

  // First, so that they fill what the base leaves at its end.
  Waited waited_ = Waited::kReady;
  Yielded yielded_ = Yielded::kNo;
  bool answered_ = false;  // a request has been answered on it
  LoopState& loop_;
  Stream stream_;
  Buffer buffer_;             // draws on the loop's counted memory, which must outlive it
  std::string_view arrived_;  // in the loop's scratch area, during the loop's turn
  const Handler& h_;
  Step step_;  // where a request that waits stands
  OwnWaitMemory wait_memory_;
  std::unique_ptr<RoomWait> room_wait_;  // while memory holds it back before it reads more
  static_assert(CloseDeadline::kDrainBytes <= UINT32_MAX);
  std::uint32_t drained_ = 0;  // dropped while it closes
};

}  // namespace connection

template <class Stream>
void ServeConnection(Stream s, const Handler& h) {
  using connection::Connection;
  LoopState& loop = LoopState::Of(s.get_executor());
  Connection<Stream>::Run(Connection<Stream>::Place(loop.memory, std::move(s), h));
  // A newcomer adds to what the connections hold.
  (void)loop.OverMemory();
}

}  // namespace platform::http
