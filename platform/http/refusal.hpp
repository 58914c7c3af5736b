#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error/error.hpp"
#include "platform/http/handler.hpp"

namespace platform::http {

// The parser a connection reads requests with: bodies are dropped as they arrive.
using RequestParser = boost::beast::http::parser<true, boost::beast::http::buffer_body, Allocator>;

// Whether `ec` says the bytes were not HTTP, as opposed to the connection failing.
[[nodiscard]] bool IsParseError(const boost::system::error_code& ec);

// The status that answers a request whose head could not be read with `ec`, or none when the
// client merely went away. `unread` is what the parser left of the request.
[[nodiscard]] std::optional<boost::beast::http::status> ReadRefusal(
    const boost::system::error_code& ec, const RequestParser& parser, std::string_view unread);

// The status that refuses a request whose target ParseRequestTarget refused with `err`.
[[nodiscard]] boost::beast::http::status TargetRefusal(const Error& err);

// The status that refuses a request whose head was read, or none when it may be served.
[[nodiscard]] std::optional<boost::beast::http::status> HeadRefusal(
    const boost::beast::http::request_header<Fields>& req);

}  // namespace platform::http
