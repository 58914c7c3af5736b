#pragma once

#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

#include "platform/http/handler.hpp"
#include "platform/http/wire/body_parser.hpp"
#include "platform/http/wire/head_scanner.hpp"
#include "platform/http/wire/request_target.hpp"

namespace platform::http {

// A request whose head was read whole and may be served. Its views point into the head.
struct CheckedRequest {
  boost::beast::http::verb method;  // unknown for a method Beast does not name
  std::string_view method_string;
  std::string_view target_string;  // as received
  RequestTarget target;
  unsigned version;       // 10 or 11: a higher 1.x is served as 1.1 (RFC 9110 section 2.5)
  bool keep_alive;        // the client lets the connection stay open after the answer
  bool expects_continue;  // it waits for a 100 (Continue) before it sends the body
  BodyFraming body;
  std::span<const HeaderField> fields;  // in the order they came
};

// Judges `head`, a whole request head that `scan` found well-formed, from the parts that `scan`
// noted, on what the head's grammar alone cannot settle: the target, Host, the body's framing,
// the options of Connection, the expectations of Expect and the method, each by the rule cited
// where it is applied. Sets `request` to the request to serve, or returns the status that
// refuses it. The request's fields are noted in `memory`, and `decoded_path` receives the
// target's path when it needs decoding.
[[nodiscard]] boost::system::result<void, boost::beast::http::status> JudgeHead(
    std::string_view head, const HeadScanner& scan, std::pmr::memory_resource* memory,
    std::pmr::string& decoded_path, CheckedRequest& request);

}  // namespace platform::http
