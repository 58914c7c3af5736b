#include "platform/http/refusal.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/http/request_head.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

// Whether `v` is a name or an IPv4 address of plain characters with an optional port, as nearly
// every client sends: such a value is a valid host, which the grammar's own character sets
// settle without a parse.
bool IsPlainHost(std::string_view v) {
  const std::string_view name = v.substr(0, v.find(':'));
  const std::string_view port = v.substr(name.size() + (name.size() < v.size() ? 1 : 0));
  return !name.empty() &&
         boost::urls::grammar::find_if_not(name.begin(), name.end(),
                                           boost::urls::unreserved_chars) == name.end() &&
         boost::urls::grammar::find_if_not(port.begin(), port.end(),
                                           boost::urls::grammar::digit_chars) == port.end();
}

bool IsHostValue(std::string_view v) {
  if (v.empty() || IsPlainHost(v)) return true;
  auto authority = boost::urls::parse_authority(v);
  return authority && !authority->has_userinfo();
}

// The parser frames a body by a final "chunked" and reads no body otherwise, so every other use
// of Transfer-Encoding must be refused before the body is read (RFC 9112 sections 6.1, 6.3).
std::optional<bhttp::status> FramingRefusal(const bhttp::request_header<Fields>& req) {
  auto fields = req.equal_range(bhttp::field::transfer_encoding);
  if (fields.first == fields.second) return {};
  // HTTP/1.0 has no transfer codings: the framing is faulty even with a Content-Length.
  if (req.version() < 11 || req.count(bhttp::field::content_length) > 0) {
    return bhttp::status::bad_request;
  }
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool chunked_last = false;
  for (auto it = fields.first; it != fields.second; ++it) {
    for (auto coding : bhttp::token_list(it->value())) {
      chunked_last = boost::beast::iequals(coding, "chunked");
      ++codings;
      chunked += chunked_last ? 1 : 0;
    }
  }
  // Chunked must come last, and only once (RFC 9112 section 7).
  if (!chunked_last || chunked > 1) return bhttp::status::bad_request;
  // Codings under the chunked one would have to be undone; none is known here.
  if (codings > 1) return bhttp::status::not_implemented;
  return {};
}

}  // namespace

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

std::optional<bhttp::status> ReadRefusal(const boost::system::error_code& ec,
                                         const RequestParser& parser, std::string_view unread) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    // The parser takes the request line once it is whole: without a target, the line itself
    // outgrew the limit, which in practice means its target did (RFC 9112 section 3).
    return parser.get().target().empty() ? bhttp::status::uri_too_long
                                         : bhttp::status::request_header_fields_too_large;
  }
  if (ec == bhttp::error::bad_version) return VersionRefusal(unread);
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
  if (IsParseError(ec)) return bhttp::status::bad_request;
  return {};
}

bhttp::status TargetRefusal(const Error& err) {
  return err.code == boost::system::errc::protocol_not_supported
             ? bhttp::status::misdirected_request
             : bhttp::status::bad_request;
}

std::optional<bhttp::status> HeadRefusal(const bhttp::request_header<Fields>& req) {
  if (req.version() / 10 != 1) return bhttp::status::http_version_not_supported;
  const auto hosts = req.count(bhttp::field::host);
  // RFC 9112 section 3.2: exactly one Host in HTTP/1.1, at most one before, and a valid one:
  // uri-host [ ":" port ], or empty.
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return bhttp::status::bad_request;
  if (hosts == 1 && !IsHostValue(req[bhttp::field::host])) return bhttp::status::bad_request;
  if (auto status = FramingRefusal(req)) return status;
  // A 2xx to CONNECT tells the client a tunnel is open (RFC 9110 section 9.3.6); there is none.
  if (req.method() == bhttp::verb::connect) return bhttp::status::not_implemented;
  return {};
}

}  // namespace platform::http
