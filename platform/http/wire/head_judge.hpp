#pragma once

#include <memory_resource>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/system/result.hpp>

#include "platform/http/wire/head_scanner.hpp"
#include "platform/http/wire/request_parser.hpp"
#include "platform/http/wire/request_target.hpp"

namespace platform::http {

// A request whose head was read whole and may be served.
struct CheckedRequest {
  RequestTarget target;
  unsigned version;       // 10 or 11: a higher 1.x is served as 1.1 (RFC 9110 section 2.5)
  bool keep_alive;        // the client lets the connection stay open after the answer
  bool expects_continue;  // it waits for a 100 (Continue) before it sends the body
};

// Parses `head`, a whole request head that `scan` found well-formed, into `parser`, and judges
// what the head's grammar alone cannot: the target, Host, the body's framing and the method,
// each by the rule cited where it is applied. Returns the request to serve, whose views point
// into `parser` and `decoded_path`, or the status that refuses it.
[[nodiscard]] boost::system::result<CheckedRequest, boost::beast::http::status> JudgeHead(
    std::string_view head, const HeadScanner& scan, RequestParser& parser,
    std::pmr::string& decoded_path);

}  // namespace platform::http
