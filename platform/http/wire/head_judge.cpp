#include "platform/http/wire/head_judge.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/http/wire/byte_set.hpp"
#include "platform/http/wire/case_fold.hpp"
#include "platform/http/wire/field_list.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

// The part of `head` that `span` notes, which the scanner found within the head.
std::string_view Part(std::string_view head, Span span) {
  return {head.data() + span.at, span.size};
}

// Whether `v` is a name or an IPv4 address of plain characters with an optional port, as nearly
// every client sends: such a value is a valid host, which the grammar's own character sets
// settle without a parse. `readable` bytes of the head, at least those of `v`, begin where it
// does.
bool IsPlainHost(std::string_view v, std::size_t readable) {
#if defined(__SSE2__)
  // A value of at most 16 bytes, as most are, is judged in one step when the 16 bytes from its
  // start are all in the head.
  if (v.size() <= 16 && readable >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data()));
    const auto is = [&](char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
    // Whether a byte of `x` is from `lo` to `lo` + `span` - 1: shifted so that `lo` is the
    // lowest signed byte, the range is what a signed comparison leaves below its end.
    const auto within = [](__m128i x, char lo, int span) {
      const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
      return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-0x80 + span)));
    };
    const auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    // Setting 0x20 folds upper-case letters onto lower-case ones and no other byte onto them.
    const __m128i digit = within(b, '0', 10);
    const __m128i unreserved =
        _mm_or_si128(_mm_or_si128(within(_mm_or_si128(b, _mm_set1_epi8(0x20)), 'a', 26), digit),
                     _mm_or_si128(_mm_or_si128(is('-'), is('.')), _mm_or_si128(is('_'), is('~'))));
    const unsigned in_v = (1U << v.size()) - 1;
    // Where the port's colon is, or the end.
    const auto colon =
        static_cast<unsigned>(std::countr_zero((bits(is(':')) & in_v) | 1U << v.size()));
    const unsigned name = (1U << colon) - 1;
    const unsigned port = in_v & ~((2U << colon) - 1);
    return colon != 0 && (name & ~bits(unreserved)) == 0 && (port & ~bits(digit)) == 0;
  }
#endif
  static constexpr ByteSet kName(boost::urls::unreserved_chars);
  static constexpr ByteSet kPort{
      boost::urls::grammar::lut_chars(boost::urls::grammar::digit_chars)};
  const std::size_t colon = kName.Skip(v, 0);
  if (colon == 0) return false;
  return colon == v.size() || (v[colon] == ':' && kPort.Skip(v, colon + 1) == v.size());
}

// Host = uri-host [ ":" port ] (RFC 9110 section 7.2), or empty.
bool IsHostValue(std::string_view v, std::size_t readable) {
  if (v.empty() || IsPlainHost(v, readable)) return true;
  auto authority = boost::urls::parse_authority(v);
  return authority && !authority->has_userinfo();
}

// The fields the judgement reads, told apart by their size first: most names are none of them.
enum class Known : std::uint8_t { kOther, kHost, kExpect, kConnection, kLength, kTransferEncoding };

Known Classify(std::string_view name) {
  switch (name.size()) {
    case 4:
      return EqualsFolded<"host">(name) ? Known::kHost : Known::kOther;
    case 6:
      return EqualsFolded<"expect">(name) ? Known::kExpect : Known::kOther;
    case 10:
      return EqualsFolded<"connection">(name) ? Known::kConnection : Known::kOther;
    case 14:
      return EqualsFolded<"content-length">(name) ? Known::kLength : Known::kOther;
    case 17:
      return EqualsFolded<"transfer-encoding">(name) ? Known::kTransferEncoding : Known::kOther;
    default:
      return Known::kOther;
  }
}

// What the judgement reads of the fields, gathered in one walk over them.
struct FieldFacts {
  bool malformed = false;  // a value of a field below that breaks its grammar
  std::size_t hosts = 0;
  std::string_view host;  // the first
  std::optional<std::uint64_t> content_length;
  bool transfer_encoding = false;
  // Transfer-Encoding's codings, over all its fields in order.
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool chunked_last = false;
  bool chunked_parameters = false;  // chunked has none (RFC 9112 section 7)
  bool expect_continue = false;     // Expect's list, over all its fields, holds 100-continue
  bool close = false;               // Connection's options
  bool keep_alive = false;
};

// Content-Length = 1*DIGIT (RFC 9110 section 8.6), or a list of one value repeated, which may be
// taken as that value; every field of it must say the same. Adds `value` to `length`; false when
// it is malformed or differs.
bool TakeContentLength(std::string_view value, std::optional<std::uint64_t>& length) {
  FieldList list(value);
  std::size_t numbers = 0;
  while (const auto element = list.Next()) {
    if (element->value || !element->parameters.empty()) return false;
    const std::string_view number = element->name;
    std::uint64_t n = 0;
    const char* const end = number.data() + number.size();
    if (auto [at, ec] = std::from_chars(number.data(), end, n); ec != std::errc() || at != end) {
      return false;
    }
    if (length && *length != n) return false;
    length = n;
    ++numbers;
  }
  // An empty element between commas is not a length. Each comma of a list of bare numbers
  // separates two elements, so there must be one number more than commas.
  return !list.malformed() && numbers != 0 &&
         numbers == 1 + static_cast<std::size_t>(std::count(value.begin(), value.end(), ','));
}

// Connection = #connection-option (RFC 9110 section 7.6.1): options are tokens, in any case.
bool TakeConnection(std::string_view value, FieldFacts& facts) {
  FieldList list(value);
  while (const auto element = list.Next()) {
    if (element->value || !element->parameters.empty()) return false;
    const std::string_view option = element->name;
    facts.close = facts.close || EqualsFolded<"close">(option);
    facts.keep_alive = facts.keep_alive || EqualsFolded<"keep-alive">(option);
  }
  return !list.malformed();
}

// Transfer-Encoding = #transfer-coding, each a token with parameters (RFC 9112 section 6.1).
// Notes the codings in `facts`, after those of earlier fields; false when the list is malformed.
bool TakeTransferEncoding(std::string_view value, FieldFacts& facts) {
  FieldList list(value);
  while (const auto element = list.Next()) {
    if (element->value) return false;
    facts.chunked_last = EqualsFolded<"chunked">(element->name);
    ++facts.codings;
    if (facts.chunked_last) {
      ++facts.chunked;
      facts.chunked_parameters = facts.chunked_parameters || !element->parameters.empty();
    }
  }
  return !list.malformed();
}

// Expect = #expectation, expectation = token [ "=" ( token / quoted-string ) parameters ]
// (RFC 9110 section 10.1.1). Only 100-continue, bare, means anything here. Other expectations
// are passed over rather than answered with 417: clients and proxies send them expecting that
// a server which knows none of them still serves the request.
bool TakeExpect(std::string_view value, FieldFacts& facts) {
  FieldList list(value);
  while (const auto element = list.Next()) {
    // Parameters follow a value only.
    if (!element->value && !element->parameters.empty()) return false;
    facts.expect_continue =
        facts.expect_continue || (!element->value && EqualsFolded<"100-continue">(element->name));
  }
  return !list.malformed();
}

// Walks the field lines of `head` once, noting each in `fields`, which has room for them all,
// for the handler and what the judgement reads in the facts.
FieldFacts Gather(std::string_view head, std::span<const FieldLine> lines, HeaderField* fields) {
  FieldFacts facts;
  for (const FieldLine& line : lines) {
    const std::string_view name = Part(head, line.name);
    const std::string_view value = Part(head, line.value);
    *fields++ = {name, value};
    switch (Classify(name)) {
      case Known::kHost:
        if (facts.hosts++ == 0) facts.host = value;
        break;
      case Known::kLength:
        facts.malformed = facts.malformed || !TakeContentLength(value, facts.content_length);
        break;
      case Known::kTransferEncoding:
        facts.transfer_encoding = true;
        facts.malformed = facts.malformed || !TakeTransferEncoding(value, facts);
        break;
      case Known::kExpect:
        // Its fields are one list (RFC 9110 section 5.3).
        facts.malformed = facts.malformed || !TakeExpect(value, facts);
        break;
      case Known::kConnection:
        facts.malformed = facts.malformed || !TakeConnection(value, facts);
        break;
      case Known::kOther:
        break;
    }
  }
  return facts;
}

// The method Beast names `method`, case-sensitive (RFC 9110 section 9.1); the common ones first,
// without the search through them all.
bhttp::verb Verb(std::string_view method) {
  if (method == "GET") return bhttp::verb::get;
  if (method == "HEAD") return bhttp::verb::head;
  if (method == "POST") return bhttp::verb::post;
  return bhttp::string_to_verb(method);
}

// RFC 9112 section 3.2: exactly one valid Host in HTTP/1.1, at most one before. The Host value
// is a part of `head`.
bool HasValidHost(const FieldFacts& facts, unsigned version, std::string_view head) {
  if (facts.hosts > 1 || (facts.hosts == 0 && version >= 11)) return false;
  return facts.hosts == 0 ||
         IsHostValue(facts.host,
                     static_cast<std::size_t>(head.data() + head.size() - facts.host.data()));
}

// A body is framed by a final "chunked" and read no further otherwise, so every other use
// of Transfer-Encoding must be refused before the body is read (RFC 9112 sections 6.1, 6.3).
std::optional<bhttp::status> FramingRefusal(const FieldFacts& facts, unsigned version) {
  if (!facts.transfer_encoding) return {};
  // HTTP/1.0 has no transfer codings: the framing is faulty even with a Content-Length.
  if (version < 11 || facts.content_length) return bhttp::status::bad_request;
  // Chunked must come last, only once, and bare (RFC 9112 section 7).
  if (!facts.chunked_last || facts.chunked > 1 || facts.chunked_parameters) {
    return bhttp::status::bad_request;
  }
  // Codings under the chunked one would have to be undone; none is known here.
  if (facts.codings > 1) return bhttp::status::not_implemented;
  return {};
}

// RFC 9112 section 9.3: the close option ends the connection after the answer, whatever the
// version; otherwise HTTP/1.1 keeps it, and HTTP/1.0 only with the keep-alive option.
bool KeepsAlive(const FieldFacts& facts, unsigned version) {
  return !facts.close && (version == 11 || facts.keep_alive);
}

}  // namespace

boost::system::result<void, bhttp::status> JudgeHead(std::string_view head, const HeadScanner& scan,
                                                     std::pmr::memory_resource* memory,
                                                     std::pmr::string& decoded_path,
                                                     CheckedRequest& request) {
  const std::string_view method = Part(head, scan.method());
  const std::string_view target_string = Part(head, scan.target());
  // A higher minor version is served as the highest one this server speaks (RFC 9110 section
  // 2.5).
  const unsigned version = scan.minor_version() == '0' ? 10 : 11;
  const auto lines = scan.fields();
  // Noted in one piece of the request's memory.
  auto* const fields =
      lines.empty() ? nullptr
                    : std::pmr::polymorphic_allocator<HeaderField>(memory).allocate(lines.size());
  const FieldFacts facts = Gather(head, lines, fields);
  if (facts.malformed) return bhttp::status::bad_request;

  const bhttp::verb verb = Verb(method);
  auto target = ParseRequestTarget(target_string, verb, decoded_path);
  if (!target) return target.error();
  if (!HasValidHost(facts, version, head)) return bhttp::status::bad_request;
  if (auto status = FramingRefusal(facts, version)) return *status;
  if (target->answerer == Answerer::kTunnel) return bhttp::status::not_implemented;

  BodyFraming body;
  if (facts.transfer_encoding) {
    body.kind = BodyFraming::Kind::kChunked;
  } else if (facts.content_length.value_or(0) > 0) {
    body = {BodyFraming::Kind::kLength, *facts.content_length};
  }
  // An HTTP/1.0 client knows no interim answers (RFC 9110 section 10.1.1).
  const bool expects_continue = version == 11 && facts.expect_continue;
  request = {verb,
             method,
             target_string,
             *target,
             version,
             KeepsAlive(facts, version),
             expects_continue,
             body,
             {fields, lines.size()}};
  return {};
}

}  // namespace platform::http
