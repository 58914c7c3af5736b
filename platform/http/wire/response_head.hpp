#pragma once

#include <memory_resource>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/system/result.hpp>

#include "platform/http/handler.hpp"

namespace platform::http {

// How the connection frames one response.
struct Framing {
  bool head_request;  // the request was HEAD
  bool keep_alive;    // the connection stays open after the response
  unsigned request_version;
  std::string_view date;  // for the Date field
};

// What of a handler's answer cannot be sent as written: a status that is not final (a 1xx is
// interim, so what the client reads next would be taken for this request's answer; a code below
// 100 is no status), or a header field whose name is not a token, or whose value holds a byte
// that no field value may (CR, LF, NUL or another control but HTAB; RFC 9110 section 5.5), with
// which the value would end the field or the head early and write fields or a response of its
// own.
struct UnsendableAnswer {
  unsigned code = 0;      // the status, when it is what cannot be sent
  std::string_view name;  // else the field's, as set: bytes of the handler's, not for a log
                          // unless a token
  bool name_is_token = true;
};

// "the handler's header field "X-Name" has a value that cannot be sent", or the like.
[[nodiscard]] std::string Describe(const UnsendableAnswer& a);

// Writes, into a piece of `memory`, the head of `res` as it goes on the wire, with what the handler
// left out, as an origin server must (RFC 9110 sections 6.6.1, 8.3, 8.6, 9.3.2): the status line,
// always HTTP/1.1 (section 2.5); the handler's fields; a Date; a sniffed Content-Type for a
// non-empty body that has none; a Content-Length of the body, except for a HEAD request whose
// handler wrote nothing; and the Connection field that tells the client whether the connection
// stays open. The Date, Content-Length, Connection and Transfer-Encoding fields are the server's:
// the handler's own are not sent. A 204 or 304 answer ends with its head (sections 15.3.5, 15.4.5):
// it has no Content-Length and nothing of its body is sent. A body of at most kJoinedBodyLimit
// follows the head there, since the kernel sends one buffer for less than two; a larger one is
// returned to send after it. Nothing of the body goes for HEAD. Fails on a status or the first
// field that cannot be sent.
struct WrittenHead {
  std::string_view head;  // with a joined body
  std::string_view rest;  // of a body too large to join
};
[[nodiscard]] boost::system::result<WrittenHead, UnsendableAnswer> WriteHead(
    const ResponseWriter::Message& res, Framing f, std::pmr::memory_resource* memory);
inline constexpr std::size_t kJoinedBodyLimit = 4 * 1024;

// Writes into `out` the whole answer to a request the server refuses: the status line, a short
// text body naming the status, a Date of `date`, and "Connection: close". The answer to a HEAD
// request (`head`) has the same fields, its Content-Length that of the text a GET would get,
// and no content (RFC 9110 section 9.3.2): a client reads nothing after the head.
void WriteRefusal(boost::beast::http::status s, bool head, std::string_view date,
                  std::pmr::string& out);

}  // namespace platform::http
