#include "platform/http/wire/response_head.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/http/wire/char_classes.hpp"
#include "platform/http/wire/sniff.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

using namespace std::string_view_literals;

// 10^0 to 10^19: every power of ten a 64-bit number holds.
constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// "00" to "99" end to end, so that a number is written two digits at a time.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// A number to write in decimal, e.g. a Content-Length, measured before it is written.
struct Decimal {
  explicit Decimal(std::uint64_t n) : value(n) {
    // The bit width times log10(2), for which 1233 / 4096 is close enough up to 64 bits, is the
    // number of digits or one less; 0 is written as one digit, as 1 is.
    const std::size_t fewest = static_cast<std::size_t>(std::bit_width(n | 1)) * 1233 >> 12;
    digits = fewest + static_cast<std::size_t>((n | 1) >= kPowersOfTen[fewest]);
  }
  std::uint64_t value;
  std::size_t digits;
};

// Copies `n` bytes, 16 to 32 of them, as two moves of 16 that overlap unless `n` is 32: the
// pieces of a head that vary are nearly all this long, and a call to memcpy costs more.
void CopyShort(char* to, const char* from, std::size_t n) {
  constexpr std::size_t kMove = 16;
  std::array<char, kMove> first;
  std::array<char, kMove> last;
  std::memcpy(first.data(), from, kMove);
  std::memcpy(last.data(), from + n - kMove, kMove);
  std::memcpy(to, first.data(), kMove);
  std::memcpy(to + n - kMove, last.data(), kMove);
}

// A piece of the head that is not the same in every answer: the date, a media type.
struct Varying {
  std::string_view text;
};

// Copies pieces into room made for them all at once, with no check of the string's capacity
// between them: a head is a dozen pieces, most of them text that never changes.
class Pieces {
 public:
  explicit Pieces(char* at) : at_(at) {}
  // A piece whose size the compiler knows is copied inline.
  Pieces& operator<<(std::string_view s) {
    if (!s.empty()) std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
    return *this;
  }
  // A piece that varies, most often 16 to 32 bytes long.
  Pieces& operator<<(Varying v) {
    if (v.text.size() >= 16 && v.text.size() <= 32) {
      CopyShort(at_, v.text.data(), v.text.size());
      at_ += v.text.size();
      return *this;
    }
    return *this << v.text;
  }
  Pieces& operator<<(Decimal n) {
    at_ += n.digits;
    char* digit = at_;
    std::uint64_t rest = n.value;
    for (; rest >= 100; rest /= 100) {
      digit -= 2;
      std::memcpy(digit, &kDigitPairs[rest % 100 * 2], 2);
    }
    if (rest >= 10) {
      std::memcpy(digit - 2, &kDigitPairs[rest * 2], 2);
    } else {
      digit[-1] = static_cast<char>('0' + rest);
    }
    return *this;
  }

 private:
  char* at_;
};

// Makes room for `n` more bytes at the end of `out` and returns where they go.
Pieces Grow(std::pmr::string& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  return Pieces(out.data() + at);
}

void BuildStatusLine(std::pmr::string& out, unsigned code) {
  out.append("HTTP/1.1 ").append(std::to_string(code)).append(" ");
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

// The status line of a code: the copy of a named one, or for a code Beast does not name its
// number with an empty reason phrase, which the grammar allows (RFC 9112 section 4).
class StatusLine {
 public:
  explicit StatusLine(unsigned code) : named_(code == 200 ? kOk : Named(code)), code_(code) {}

  [[nodiscard]] std::size_t size() const {
    if (!named_.empty()) return named_.size();
    return kVersion.size() + Decimal(code_).digits + kNoReason.size();
  }
  friend Pieces& operator<<(Pieces& w, const StatusLine& line) {
    // Nearly every answer is a 200: its line is copied as the constant it is.
    if (line.code_ == 200) return w << kOk;
    if (!line.named_.empty()) return w << line.named_;
    return w << kVersion << Decimal(line.code_) << kNoReason;
  }

 private:
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n"sv;
  static constexpr std::string_view kVersion = "HTTP/1.1 "sv;
  static constexpr std::string_view kNoReason = " \r\n"sv;

  static std::string_view Named(unsigned code) {
    static const StatusLines lines;
    return lines[code];
  }

  std::string_view named_;
  unsigned code_;
};

bool IsServerField(bhttp::field f) {
  return f == bhttp::field::date || f == bhttp::field::content_length ||
         f == bhttp::field::connection || f == bhttp::field::transfer_encoding;
}

// A 204 or 304 answer ends with its head.
bool EndsWithHead(unsigned code) { return code == 204 || code == 304; }

// What ends the head after the last field: the line's end, the Connection field if one is
// sent, and the empty line.
enum class HeadEnd : std::uint8_t { kKept, kKeptSaid, kClosed };

HeadEnd EndOf(Framing f) {
  if (!f.keep_alive) return HeadEnd::kClosed;
  // An HTTP/1.0 client keeps the connection only when told so (RFC 9112 section 9.3).
  return f.request_version == 10 ? HeadEnd::kKeptSaid : HeadEnd::kKept;
}

constexpr std::string_view kKept = "\r\n\r\n"sv;
constexpr std::string_view kKeptSaid = "\r\nConnection: keep-alive\r\n\r\n"sv;
constexpr std::string_view kClosed = "\r\nConnection: close\r\n\r\n"sv;

std::size_t SizeOf(HeadEnd end) {
  switch (end) {
    case HeadEnd::kKept:
      return kKept.size();
    case HeadEnd::kKeptSaid:
      return kKeptSaid.size();
    case HeadEnd::kClosed:
      break;
  }
  return kClosed.size();
}

// Each end is copied as the constant it is.
Pieces& operator<<(Pieces& w, HeadEnd end) {
  switch (end) {
    case HeadEnd::kKept:
      return w << kKept;
    case HeadEnd::kKeptSaid:
      return w << kKeptSaid;
    case HeadEnd::kClosed:
      break;
  }
  return w << kClosed;
}

}  // namespace

std::string Describe(const UnsendableAnswer& a) {
  if (a.code != 0) return "the handler's status " + std::to_string(a.code) + " is not final";
  if (!a.name_is_token) return "the handler's header field name is not a token";
  return "the handler's header field \"" + std::string(a.name) +
         "\" has a value that cannot be sent";
}

boost::system::result<WrittenHead, UnsendableAnswer> WriteHead(const ResponseWriter::Message& res,
                                                               Framing f,
                                                               std::pmr::memory_resource* memory) {
  // The code as the handler set it, which Beast's result() would turn into 0 were it unnamed.
  const unsigned code = res.result_int();
  if (code < 200) return {boost::system::in_place_error, UnsendableAnswer{code, {}, true}};
  const bool ends_with_head = EndsWithHead(code);
  const std::string_view body = ends_with_head ? std::string_view() : res.body();
  const bool joined = !f.head_request && body.size() <= kJoinedBodyLimit;

  // The handler's fields are checked and measured first, so that the head is written into room
  // made once.
  const StatusLine status(code);
  std::size_t size = status.size();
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
    size += name.size() + ": "sv.size() + field.value().size() + "\r\n"sv.size();
  }
  constexpr std::string_view kDate = "Date: "sv;
  constexpr std::string_view kType = "\r\nContent-Type: "sv;
  constexpr std::string_view kLength = "\r\nContent-Length: "sv;
  const std::string_view type = !body.empty() && !typed ? DetectContentType(body) : ""sv;
  const bool has_length = !ends_with_head && (!f.head_request || !body.empty());
  const Decimal length(body.size());
  const HeadEnd end = EndOf(f);
  size += kDate.size() + f.date.size() + SizeOf(end);
  if (!type.empty()) size += kType.size() + type.size();
  if (has_length) size += kLength.size() + length.digits;
  if (joined) size += body.size();

  // Measured whole, it takes one piece of memory and no string's bookkeeping.
  char* const head = static_cast<char*>(memory->allocate(size, 1));
  Pieces w(head);
  w << status;
  for (const auto& field : res) {
    if (IsServerField(field.name())) continue;
    w << field.name_string() << ": "sv << field.value() << "\r\n"sv;
  }
  w << kDate << Varying{f.date};
  if (!type.empty()) w << kType << Varying{type};
  if (has_length) w << kLength << length;
  w << end;
  std::string_view rest;
  if (joined) {
    w << body;
  } else if (!f.head_request) {
    rest = body;
  }
  return {boost::system::in_place_value, WrittenHead{{head, size}, rest}};
}

void WriteRefusal(bhttp::status s, bool head, std::string_view date, std::pmr::string& out) {
  // "400 Bad Request\n"
  const Decimal code(static_cast<unsigned>(s));
  const std::string_view reason = bhttp::obsolete_reason(s);
  const std::size_t text_size = code.digits + 1 + reason.size() + 1;
  const Decimal length(text_size);
  const StatusLine status(static_cast<unsigned>(s));
  constexpr std::string_view kDate = "Date: "sv;
  constexpr std::string_view kFields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: "sv;
  constexpr std::string_view kEnd = "\r\n\r\n"sv;
  Pieces w = Grow(out, status.size() + kDate.size() + date.size() + kFields.size() + length.digits +
                           kEnd.size() + (head ? 0 : text_size));
  w << status << kDate << date << kFields << length << kEnd;
  if (!head) w << code << " "sv << reason << "\n"sv;
}

}  // namespace platform::http
