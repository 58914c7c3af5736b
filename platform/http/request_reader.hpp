#pragma once

#include <span>

#include <boost/beast/http/status.hpp>
#include <boost/system/result.hpp>

#include "platform/http/head_scanner.hpp"
#include "platform/http/request_state.hpp"
#include "platform/http/request_target.hpp"

namespace platform::http {

// A request whose head was read whole and may be served.
struct CheckedRequest {
  RequestTarget target;
  unsigned version;       // 10 or 11: a higher 1.x is served as 1.1 (RFC 9110 section 2.5)
  bool keep_alive;        // the client lets the connection stay open after the answer
  bool expects_continue;  // it waits for a 100 (Continue) before it sends the body
};

// Parses the whole request head at the front of `unread`, which `scan` found well-formed, into
// `state`, and judges what the head's grammar alone cannot: the target, Host, the body's framing
// and the method, each by the rule cited where it is applied. Returns the request to serve or
// the status that refuses it. A version above 1.1 is lowered to 1.1 in `unread` first.
[[nodiscard]] boost::system::result<CheckedRequest, boost::beast::http::status> JudgeHead(
    std::span<char> unread, const HeadScanner& scan, RequestState& state);

}  // namespace platform::http
