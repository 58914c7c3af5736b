#pragma once

#include <memory_resource>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "platform/http/handler.hpp"

namespace platform::http {

// How the connection frames one response.
struct Framing {
  bool head;        // the request was HEAD
  bool keep_alive;  // the connection stays open after the response
  unsigned request_version;
  std::string_view date;  // for the Date field
};

// Writes into `out` the head of `res` as it goes on the wire, with what the handler left out, as
// an origin server must (RFC 9110 sections 6.6.1, 8.3, 8.6, 9.3.2): the status line, always
// HTTP/1.1 (section 2.5); the handler's fields; a Date; a sniffed Content-Type for a non-empty
// body that has none; a Content-Length of the body, except for a HEAD request whose handler wrote
// nothing; and the Connection field that tells the client whether the connection stays open.
// The Date, Content-Length, Connection and Transfer-Encoding fields are the server's: the
// handler's own are not sent. A body of at most kJoinedBodyLimit follows the head in `out`, since
// the kernel sends one buffer for less than two; returns a larger one, to send after `out`.
// Nothing of the body goes for HEAD.
std::string_view WriteHead(const ResponseWriter::Message& res, Framing f, std::pmr::string& out);
inline constexpr std::size_t kJoinedBodyLimit = 4 * 1024;

// Writes into `out` the whole answer to a request the server refuses: the status line, a short
// text body naming the status, a Date of `date`, and "Connection: close".
void WriteRefusal(boost::beast::http::status s, std::string_view date, std::pmr::string& out);

}  // namespace platform::http
