#include "platform/http/request_reader.hpp"

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

using Header = bhttp::request_header<Fields>;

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

// Host = uri-host [ ":" port ] (RFC 9110 section 7.2), or empty.
bool IsHostValue(std::string_view v) {
  if (v.empty() || IsPlainHost(v)) return true;
  auto authority = boost::urls::parse_authority(v);
  return authority && !authority->has_userinfo();
}

// RFC 9112 section 3.2: exactly one valid Host in HTTP/1.1, at most one before.
bool HasValidHost(const Header& req) {
  const auto hosts = req.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return false;
  return hosts == 0 || IsHostValue(req[bhttp::field::host]);
}

// The parser frames a body by a final "chunked" and reads no body otherwise, so every other use
// of Transfer-Encoding must be refused before the body is read (RFC 9112 sections 6.1, 6.3).
std::optional<bhttp::status> FramingRefusal(const Header& req) {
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

boost::system::result<CheckedRequest, bhttp::status> JudgeHead(std::span<char> unread,
                                                               const HeadScanner& scan,
                                                               RequestState& state) {
  // A higher minor version is served as the highest one this server speaks (RFC 9110 section
  // 2.5); the parser takes only 1.0 and 1.1.
  if (char& minor = unread[scan.minor_version_at()]; minor > '1') minor = '1';
  const std::string_view head(unread.data(), scan.size());

  RequestParser& parser = state.parser;
  // The scanner has bounded the head already.
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.body_limit(boost::none);  // the body is dropped as it arrives
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // What the scanner let through and the parser still refuses: a malformed Content-Length.
  if (ec || !parser.is_header_done()) return bhttp::status::bad_request;

  const Header& req = parser.get().base();
  auto target = ParseRequestTarget(req.target(), req.method(), state.path);
  if (!target) return target.error();
  if (!HasValidHost(req)) return bhttp::status::bad_request;
  if (auto status = FramingRefusal(req)) return *status;
  // A 2xx to CONNECT tells the client a tunnel is open (RFC 9110 section 9.3.6); there is none.
  if (req.method() == bhttp::verb::connect) return bhttp::status::not_implemented;

  const unsigned version = req.version();
  // An HTTP/1.0 client knows no interim answers (RFC 9110 section 10.1.1).
  const bool expects_continue =
      version == 11 && boost::beast::iequals(req[bhttp::field::expect], "100-continue");
  return CheckedRequest{*target, version, parser.keep_alive(), expects_continue};
}

}  // namespace platform::http
