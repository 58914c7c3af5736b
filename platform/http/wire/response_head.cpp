#include "platform/http/wire/response_head.hpp"

#include <array>
#include <charconv>
#include <cstdint>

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

}  // namespace

std::string_view WriteHead(const ResponseWriter::Message& res, Framing f, std::pmr::string& out) {
  const std::string_view body = res.body();
  const bool joined = !f.head && body.size() <= kJoinedBodyLimit;
  // Room for a typical head at once, rather than growing through the sizes below it.
  constexpr std::size_t kHeadRoom = 256;
  out.reserve(kHeadRoom + (joined ? body.size() : 0));
  // The code as the handler set it, which Beast's result() would turn into 0 were it unnamed.
  AppendStatusLine(out, res.result_int());
  bool typed = false;
  for (const auto& field : res) {
    if (IsServerField(field.name())) continue;
    typed = typed || field.name() == bhttp::field::content_type;
    AppendField(out, field.name_string(), field.value());
  }
  AppendField(out, "Date", f.date);
  if (!body.empty() && !typed) AppendField(out, "Content-Type", DetectContentType(body));
  if (!f.head || !body.empty()) AppendContentLength(out, body.size());
  if (!f.keep_alive) {
    AppendField(out, "Connection", "close");
  } else if (f.request_version == 10) {
    // An HTTP/1.0 client keeps the connection only when told so (RFC 9112 section 9.3).
    AppendField(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  if (!joined) return f.head ? std::string_view() : body;
  out.append(body);
  return {};
}

void WriteRefusal(bhttp::status s, std::string_view date, std::pmr::string& out) {
  // "400 Bad Request\n"
  std::pmr::string body(out.get_allocator());
  AppendNumber(body, static_cast<unsigned>(s));
  body.append(" ").append(bhttp::obsolete_reason(s)).append("\n");

  AppendStatusLine(out, static_cast<unsigned>(s));
  AppendField(out, "Date", date);
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  AppendContentLength(out, body.size());
  out.append("\r\n").append(body);
}

}  // namespace platform::http
