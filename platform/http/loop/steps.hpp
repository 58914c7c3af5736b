#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/beast/http/status.hpp>

#include "platform/http/loop/counted_memory.hpp"
#include "platform/http/loop/request_state.hpp"
#include "platform/http/loop/waiting.hpp"
#include "platform/http/wire/head_judge.hpp"
#include "platform/http/wire/head_scanner.hpp"

namespace platform::http::connection {

// A request whose head has been judged, in the state it is served with.
struct Judged {
  PooledRequestState state;

  [[nodiscard]] CheckedRequest& checked() const { return state->checked; }
};

// Where a connection stands once what can be done at once is done. Each step says what it waits
// on its client for, in WaitsOn: the one table of who may yield.
struct Answered {};  // ready for its next request
struct Ended {};     // nothing more to do: the client left, the stream failed, or it yielded
struct Parked {      // nothing arrived: it waits for the stream to become readable
  bool answered;     // a request has been answered on it
};
struct HeadToRead {  // read and judged from the start of the buffer
  // What has been judged of it, once it has had to wait; in the loop's counted memory.
  Placed<HeadScanner> scan;
};
struct HeadToDrop {      // memory ran short as it was read: the rest is dropped, then refused
  std::uint32_t size;    // of the head so far
  std::uint8_t matched;  // bytes of the CRLF CRLF that ends a head, at the end of those
  bool in_fields;        // its request line has ended
  bool head_request;     // to a HEAD request, so with no content
};
struct BodyToRead {  // after a 100 (Continue), when the client waits for one
  Judged request;
  std::uint8_t continue_sent = 0;  // bytes of the 100 (Continue) written
  bool wants_more = false;         // the body parser asked for more than the buffer held
};
struct ToAnswer {  // read whole: handled and answered without waiting
  Judged request;
};
struct AnswerToSend {  // the stream took only `sent` bytes of it
  Judged request;
  std::size_t sent;
};
struct Refusal {  // to be answered, then closed
  boost::beast::http::status status;
  bool head_request;     // to a HEAD request, so with no content
  bool written = false;  // the answer waits in the buffer, from its front, for the stream
};
struct Closing {};  // half-closed, dropping what the client still sends until it closes

// The steps that Finish takes; Parked is Run's own.
using Step = std::variant<Answered, Ended, HeadToRead, HeadToDrop, BodyToRead, ToAnswer,
                          AnswerToSend, Refusal, Closing>;

// What a connection at each step waits on its client for; none while it is served, or once
// there is nothing to wait for. Only a connection that has been answered is idle: a new one
// waits for its first request. A refusal is answered before its close, and one that the stream
// does not take at once stalls as an answer does.
constexpr std::optional<Wait> WaitsOn(const Parked& p) {
  return p.answered ? Wait::kIdle : Wait::kUnfinished;
}
constexpr std::optional<Wait> WaitsOn(const HeadToRead&) { return Wait::kUnfinished; }
constexpr std::optional<Wait> WaitsOn(const HeadToDrop&) { return Wait::kUnfinished; }
constexpr std::optional<Wait> WaitsOn(const BodyToRead&) { return Wait::kUnfinished; }
constexpr std::optional<Wait> WaitsOn(const Closing&) { return Wait::kClosing; }
constexpr std::optional<Wait> WaitsOn(const AnswerToSend&) { return Wait::kStalled; }
constexpr std::optional<Wait> WaitsOn(const Refusal&) { return Wait::kStalled; }
constexpr std::optional<Wait> WaitsOn(const ToAnswer&) { return std::nullopt; }
constexpr std::optional<Wait> WaitsOn(const Answered&) { return std::nullopt; }
constexpr std::optional<Wait> WaitsOn(const Ended&) { return std::nullopt; }

inline std::optional<Wait> WaitsOn(const Step& step) {
  return std::visit([](const auto& s) { return WaitsOn(s); }, step);
}

}  // namespace platform::http::connection
