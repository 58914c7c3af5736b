#pragma once

#include <boost/beast/http/status.hpp>

#include "platform/http/handler.hpp"

namespace platform::http {

// Fills in what the handler left out, as an origin server must (RFC 9110 sections 6.6.1, 8.3,
// 8.6, 9.3.2): a Date; a sniffed Content-Type for a non-empty body that has none; a
// Content-Length of the body, except for a HEAD request whose handler wrote nothing; no body
// bytes for HEAD; and the Connection field that tells the client whether the connection stays
// open. The response is always HTTP/1.1 (RFC 9110 section 2.5).
void FinishResponse(ResponseWriter::Message& res, bool head, bool keep_alive,
                    unsigned request_version);

// Returns the whole answer to a request the server refuses: the status line, a short text body
// naming the status, and "Connection: close".
[[nodiscard]] ResponseWriter::Message ErrorResponse(boost::beast::http::status s);

}  // namespace platform::http
