#include "platform/http/wire/response_head.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/http/wire/char_classes.hpp"
#include "platform/http/wire/sniff.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

void AppendNumber(std::pmr::string& out, std::size_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void AppendField(std::pmr::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void AppendContentLength(std::pmr::string& out, std::size_t n) {
  out.append("Content-Length: ");
  AppendNumber(out, n);
  out.append("\r\n");
}

// A code with no name gets an empty reason phrase, which the grammar allows (RFC 9112 section 4).
void BuildStatusLine(std::pmr::string& out, unsigned code) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, code);
  out.append(" ");
  if (const auto s = bhttp::int_to_status(code); s != bhttp::status::unknown) {
    out.append(bhttp::obsolete_reason(s));
  }
  out.append("\r\n");
}

// The status line of every status Beast names, made once: a response's is then a copy.
class StatusLines {
 public:
  StatusLines() {
    for (unsigned code = kFirst; code <= kLast; ++code) {
      at_[code - kFirst] = static_cast<std::uint16_t>(text_.size());
      if (bhttp::int_to_status(code) != bhttp::status::unknown) BuildStatusLine(text_, code);
    }
    at_.back() = static_cast<std::uint16_t>(text_.size());
  }

  // Empty for a code Beast does not name.
  std::string_view operator[](unsigned code) const {
    if (code < kFirst || code > kLast) return {};
    const std::size_t i = code - kFirst;
    return std::string_view(text_).substr(at_[i], at_[i + 1] - at_[i]);
  }

 private:
  static constexpr unsigned kFirst = 100;
  static constexpr unsigned kLast = 599;
  std::pmr::string text_;
  std::array<std::uint16_t, kLast - kFirst + 2> at_{};
};

void AppendStatusLine(std::pmr::string& out, unsigned code) {
  static const StatusLines lines;
  if (const std::string_view line = lines[code]; !line.empty()) {
    out.append(line);
  } else {
    BuildStatusLine(out, code);
  }
}

bool IsServerField(bhttp::field f) {
  return f == bhttp::field::date || f == bhttp::field::content_length ||
         f == bhttp::field::connection || f == bhttp::field::transfer_encoding;
}

// A 204 or 304 answer ends with its head.
bool EndsWithHead(unsigned code) { return code == 204 || code == 304; }

}  // namespace

std::string Describe(const UnsendableAnswer& a) {
  if (a.code != 0) return "the handler's status " + std::to_string(a.code) + " is not final";
  if (!a.name_is_token) return "the handler's header field name is not a token";
  return "the handler's header field \"" + std::string(a.name) +
         "\" has a value that cannot be sent";
}

boost::system::result<std::string_view, UnsendableAnswer> WriteHead(
    const ResponseWriter::Message& res, Framing f, std::pmr::string& out) {
  // The code as the handler set it, which Beast's result() would turn into 0 were it unnamed.
  const unsigned code = res.result_int();
  if (code < 200) return {boost::system::in_place_error, UnsendableAnswer{code, {}, true}};
  const bool ends_with_head = EndsWithHead(code);
  const std::string_view body = ends_with_head ? std::string_view() : res.body();
  const bool joined = !f.head_request && body.size() <= kJoinedBodyLimit;
  // Room for a typical head at once, rather than growing through the sizes below it.
  constexpr std::size_t kHeadRoom = 256;
  out.reserve(kHeadRoom + (joined ? body.size() : 0));
  AppendStatusLine(out, code);
  bool typed = false;
  for (const auto& field : res) {
    if (IsServerField(field.name())) continue;
    // A name Beast knows is spelled by Beast; only one of the handler's own needs a look.
    const std::string_view name = field.name_string();
    const bool name_is_token =
        field.name() != bhttp::field::unknown || (!name.empty() && AllAre(name, kToken));
    if (!name_is_token || !AllAre(field.value(), kValueChar)) {
      return {boost::system::in_place_error, UnsendableAnswer{0, name, name_is_token}};
    }
    typed = typed || field.name() == bhttp::field::content_type;
    AppendField(out, name, field.value());
  }
  AppendField(out, "Date", f.date);
  if (!body.empty() && !typed) AppendField(out, "Content-Type", DetectContentType(body));
  if (!ends_with_head && (!f.head_request || !body.empty())) AppendContentLength(out, body.size());
  if (!f.keep_alive) {
    AppendField(out, "Connection", "close");
  } else if (f.request_version == 10) {
    // An HTTP/1.0 client keeps the connection only when told so (RFC 9112 section 9.3).
    AppendField(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  std::string_view rest;
  if (joined) {
    out.append(body);
  } else if (!f.head_request) {
    rest = body;
  }
  return {boost::system::in_place_value, rest};
}

void WriteRefusal(bhttp::status s, bool head, std::string_view date, std::pmr::string& out) {
  // "400 Bad Request\n"
  std::pmr::string body(out.get_allocator());
  AppendNumber(body, static_cast<unsigned>(s));
  body.append(" ").append(bhttp::obsolete_reason(s)).append("\n");

  AppendStatusLine(out, static_cast<unsigned>(s));
  AppendField(out, "Date", date);
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  AppendContentLength(out, body.size());
  out.append("\r\n");
  if (!head) out.append(body);
}

}  // namespace platform::http
