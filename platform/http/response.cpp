/*
 * Completes a handler's message in place, or builds a refusal that already carries its own date,
 * length and connection fields.
 */
#include "platform/http/response.hpp"

#include <string>

#include "platform/http/date.hpp"
#include "platform/http/sniff.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;

void FinishResponse(ResponseWriter::Message& res, bool head, bool keep_alive,
                    unsigned request_version) {
  res.version(11);
  res.set(bhttp::field::date, HttpDate());
  auto& body = res.body();
  if (!body.empty() && res.find(bhttp::field::content_type) == res.end()) {
    res.set(bhttp::field::content_type, DetectContentType(body));
  }
  // Measured before the body is cleared below: a HEAD whose handler wrote 5 bytes announces 5 and
  // carries none. With nothing written, a length the handler set itself stays.
  if (!head || !body.empty()) res.content_length(body.size());
  if (head) body.clear();
  if (!keep_alive) {
    res.set(bhttp::field::connection, "close");
  } else if (request_version == 10) {
    // An HTTP/1.0 client keeps the connection only when told so (RFC 9112 section 9.3).
    res.set(bhttp::field::connection, "keep-alive");
  }
}

ResponseWriter::Message ErrorResponse(bhttp::status s) {
  ResponseWriter::Message res{s, 11};
  res.set(bhttp::field::date, HttpDate());
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  // For 404 this gives "404 Not Found" and a newline, 14 bytes, which is the length set next.
  res.body() = std::to_string(static_cast<unsigned>(s)) + " " +
               std::string(bhttp::obsolete_reason(s)) + "\n";
  res.content_length(res.body().size());
  return res;
}

}  // namespace platform::http
