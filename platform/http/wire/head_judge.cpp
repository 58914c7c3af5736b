#include "platform/http/wire/head_judge.hpp"

#include <array>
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

// What the judgement reads of the fields, gathered in one walk over them: a head holds few
// fields and Beast tells the known ones by number, where each lookup by name searches a tree
// comparing names without regard to case.
struct FieldFacts {
  std::size_t hosts = 0;
  std::string_view host;  // the first
  bool content_length = false;
  bool transfer_encoding = false;
  // Transfer-Encoding's codings, over all its fields in order.
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool chunked_last = false;
  std::optional<std::string_view> expect;  // the first
};

FieldFacts Gather(const Header& req) {
  FieldFacts facts;
  for (const auto& f : req) {
    switch (f.name()) {
      case bhttp::field::host:
        if (facts.hosts++ == 0) facts.host = f.value();
        break;
      case bhttp::field::content_length:
        facts.content_length = true;
        break;
      case bhttp::field::transfer_encoding:
        facts.transfer_encoding = true;
        for (auto coding : bhttp::token_list(f.value())) {
          facts.chunked_last = boost::beast::iequals(coding, "chunked");
          ++facts.codings;
          facts.chunked += facts.chunked_last ? 1 : 0;
        }
        break;
      case bhttp::field::expect:
        if (!facts.expect) facts.expect = f.value();
        break;
      default:
        break;
    }
  }
  return facts;
}

// RFC 9112 section 3.2: exactly one valid Host in HTTP/1.1, at most one before.
bool HasValidHost(const FieldFacts& facts, unsigned version) {
  if (facts.hosts > 1 || (facts.hosts == 0 && version >= 11)) return false;
  return facts.hosts == 0 || IsHostValue(facts.host);
}

// The parser frames a body by a final "chunked" and reads no body otherwise, so every other use
// of Transfer-Encoding must be refused before the body is read (RFC 9112 sections 6.1, 6.3).
std::optional<bhttp::status> FramingRefusal(const FieldFacts& facts, unsigned version) {
  if (!facts.transfer_encoding) return {};
  // HTTP/1.0 has no transfer codings: the framing is faulty even with a Content-Length.
  if (version < 11 || facts.content_length) return bhttp::status::bad_request;
  // Chunked must come last, and only once (RFC 9112 section 7).
  if (!facts.chunked_last || facts.chunked > 1) return bhttp::status::bad_request;
  // Codings under the chunked one would have to be undone; none is known here.
  if (facts.codings > 1) return bhttp::status::not_implemented;
  return {};
}

}  // namespace

boost::system::result<CheckedRequest, bhttp::status> JudgeHead(std::string_view head,
                                                               const HeadScanner& scan,
                                                               RequestParser& parser,
                                                               std::pmr::string& decoded_path) {
  // The scanner has bounded the head already.
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.body_limit(boost::none);  // the body is dropped as it arrives
  boost::system::error_code ec;
  // A higher minor version is served as the highest one this server speaks (RFC 9110 section
  // 2.5); the parser takes only 1.0 and 1.1, so it is shown a 1 in the digit's place.
  if (const std::size_t at = scan.minor_version_at(); head[at] > '1') {
    const std::array<boost::asio::const_buffer, 3> lowered{
        boost::asio::buffer(head.data(), at), boost::asio::buffer("1", 1),
        boost::asio::buffer(head.substr(at + 1).data(), head.size() - at - 1)};
    parser.put(lowered, ec);
  } else {
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  }
  // What the scanner let through and the parser still refuses: a malformed Content-Length.
  if (ec || !parser.is_header_done()) return bhttp::status::bad_request;

  const Header& req = parser.get().base();
  auto target = ParseRequestTarget(req.target(), req.method(), decoded_path);
  if (!target) return target.error();
  const unsigned version = req.version();
  const FieldFacts facts = Gather(req);
  if (!HasValidHost(facts, version)) return bhttp::status::bad_request;
  if (auto status = FramingRefusal(facts, version)) return *status;
  if (target->answerer == Answerer::kTunnel) return bhttp::status::not_implemented;

  // An HTTP/1.0 client knows no interim answers (RFC 9110 section 10.1.1).
  const bool expects_continue =
      version == 11 && boost::beast::iequals(facts.expect.value_or(""), "100-continue");
  return CheckedRequest{*target, version, parser.keep_alive(), expects_continue};
}

}  // namespace platform::http
