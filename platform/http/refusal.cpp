#include "platform/http/refusal.hpp"

#include <boost/beast/http/error.hpp>

namespace platform::http {

namespace bhttp = boost::beast::http;

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

std::optional<bhttp::status> ReadRefusal(const boost::system::error_code& ec,
                                         const RequestParser& parser) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    // The parser takes the request line once it is whole: without a target, the line itself
    // outgrew the limit, which in practice means its target did (RFC 9112 section 3).
    return parser.get().target().empty() ? bhttp::status::uri_too_long
                                         : bhttp::status::request_header_fields_too_large;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (IsParseError(ec)) return bhttp::status::bad_request;
  return {};
}

std::optional<bhttp::status> HeadRefusal(const bhttp::request_header<>& req) {
  if (req.version() / 10 != 1) return bhttp::status::http_version_not_supported;
  const auto hosts = req.count(bhttp::field::host);
  // RFC 9112 section 3.2: exactly one Host in HTTP/1.1, at most one before.
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return bhttp::status::bad_request;
  // A 2xx to CONNECT tells the client a tunnel is open (RFC 9110 section 9.3.6); there is none.
  if (req.method() == bhttp::verb::connect) return bhttp::status::not_implemented;
  return {};
}

}  // namespace platform::http
