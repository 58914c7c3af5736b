#include "platform/http/wire/sniff.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

// Section numbers refer to the WHATWG MIME Sniffing standard. Patterns and masks are written the
// way the standard's tables give them. A hex escape is never followed directly by a hex-digit
// character; the literal is split there instead ("\x00" "AIFF", not "\x00AIFF").

namespace platform::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8"sv;
constexpr std::string_view kPlain = "text/plain; charset=utf-8"sv;
constexpr std::string_view kBinary = "application/octet-stream"sv;

// Section 5.2: only this many bytes of the body are ever looked at.
constexpr std::size_t kHeaderSize = 512;

// The "leading bytes to be ignored" column of the tables.
enum class Leading : bool { kNone, kWhitespace };

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // ANDed with each input byte before that byte is compared
  Leading leading;
  std::string_view type;
};

// Section 7.1, the HTML rows. Each pattern must be followed by a tag-terminating byte, which
// MatchesHtml checks. Letters are masked with 0xDF, so their case does not matter.
constexpr Signature kHtmlSignatures[] = {
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv,
     Leading::kWhitespace, kHtml},
    {"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<H1"sv, "\xFF\xDF\xFF"sv, Leading::kWhitespace, kHtml},
    {"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<A"sv, "\xFF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<B"sv, "\xFF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<BR"sv, "\xFF\xDF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<P"sv, "\xFF\xDF"sv, Leading::kWhitespace, kHtml},
    {"<!--"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kWhitespace, kHtml},
};

// Section 7.1, the other scriptable row that may follow whitespace.
constexpr Signature kXmlSignature = {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, Leading::kWhitespace,
                                     "text/xml; charset=utf-8"sv};

// Every other signature up to MP4, in the standard's order; the first match wins.
constexpr Signature kSignatures[] = {
    // 7.1: the other scriptable row.
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone, "application/pdf"sv},
    // 7.1: the rows that apply whatever the scriptable flag. The standard's BOM patterns are
    // four bytes long, with the last one or two masked out, so a lone BOM does not match.
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone,
     "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, Leading::kNone, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, Leading::kNone, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, Leading::kNone, kPlain},
    // 6.1: images.
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "image/x-icon"sv},  // icon
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "image/x-icon"sv},  // cursor
    {"BM"sv, "\xFF\xFF"sv, Leading::kNone, "image/bmp"sv},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone, "image/gif"sv},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00"
     "WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, Leading::kNone, "image/jpeg"sv},
    // 6.2: audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, Leading::kNone, "audio/aiff"sv},
    {"ID3"sv, "\xFF\xFF\xFF"sv, Leading::kNone, "audio/mpeg"sv},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone,
     "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, Leading::kNone, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00"
     "WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, Leading::kNone, "audio/wave"sv},
    // 6.2.2 goes on to look for the "webm" DocType. Only the EBML magic is checked here, so
    // every Matroska file counts as WebM.
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "video/webm"sv},
};

// The signatures after MP4, which MatchesMp4 checks between the two tables.
constexpr Signature kLateSignatures[] = {
    // 6.3: fonts. The EOT magic "LP" sits at offset 34, after bytes that are all masked out.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\xFF\xFF"sv,
     Leading::kNone, "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "font/ttf"sv},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "font/otf"sv},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "font/collection"sv},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "font/woff"sv},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "font/woff2"sv},
    // 6.4: archives.
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, Leading::kNone, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, Leading::kNone, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone,
     "application/x-rar-compressed"sv},  // RAR 4
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, Leading::kNone,
     "application/x-rar-compressed"sv},  // RAR 5
};

constexpr unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// A row can match only if the pattern has no bit set where its mask is clear and both have the
// same length; a typo in a table breaks the build instead of silently never matching.
constexpr bool WellFormed(const Signature& s) {
  if (s.pattern.empty() || s.pattern.size() != s.mask.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    if ((Byte(s.pattern[i]) & Byte(s.mask[i])) != Byte(s.pattern[i])) return false;
  }
  return true;
}
static_assert(std::all_of(std::begin(kHtmlSignatures), std::end(kHtmlSignatures), WellFormed));
static_assert(std::all_of(std::begin(kSignatures), std::end(kSignatures), WellFormed));
static_assert(std::all_of(std::begin(kLateSignatures), std::end(kLateSignatures), WellFormed));
static_assert(kLateSignatures[0].pattern.size() == 36);

// Section 3: the whitespace bytes.
constexpr bool IsWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Section 3: the binary data bytes 0x00-0x08, 0x0B, 0x0E-0x1A and 0x1C-0x1F, one bit each, so
// that the fallback scan costs a compare and a shift per byte.
constexpr std::uint32_t kBinaryDataBytes = [] {
  std::uint32_t bits = 0;
  for (unsigned b = 0; b < 0x20; ++b) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || b >= 0x1C) bits |= 1U << b;
  }
  return bits;
}();

bool IsBinaryData(char c) {
  const unsigned char b = Byte(c);
  return b < 0x20 && (kBinaryDataBytes >> b & 1U) != 0;
}

// Whether a word holds a byte below 0x20, all eight at once: subtracting 0x20 from every byte
// borrows into a byte's top bit, where that byte's own top bit is clear, only if some byte is
// below 0x20. Which byte it is may be misread, never whether there is one.
bool HoldsControl(std::uint64_t word) {
  constexpr std::uint64_t kEachByte = 0x0101010101010101;
  return ((word - kEachByte * 0x20) & ~word & kEachByte * 0x80) != 0;
}

// Section 7.1's last step. Most text holds few controls, so a word is looked at byte by byte only
// when it holds one.
bool HoldsBinaryData(std::string_view in) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= in.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, in.data() + i, sizeof word);
    if (HoldsControl(word) &&
        std::any_of(in.begin() + i, in.begin() + i + sizeof word, IsBinaryData)) {
      return true;
    }
  }
  return std::any_of(in.begin() + i, in.end(), IsBinaryData);
}

// Sixteen bytes as two words, so that a row is matched by two masked compares rather than a loop
// over its bytes.
struct Wide {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};
constexpr std::size_t kWide = sizeof(Wide);

// The word that begins at `at`, in the machine's order, as the patterns are.
template <class Word>
Word LoadWord(const char* at) {
  Word w;
  std::memcpy(&w, at, sizeof w);
  return w;
}

// The first 16 bytes of `in`, zero past its end. Every load has a size the compiler knows, and
// fewer than 16 bytes are put together by shifts rather than in memory: the markup rows are then
// matched by a function that calls nothing and keeps nothing on its stack.
[[gnu::always_inline]] inline Wide Load(std::string_view in) {
  static_assert(std::endian::native == std::endian::little, "the shifts place bytes in order");
  const char* at = in.data();
  const std::size_t n = in.size();
  Wide w;
  if (n >= kWide) {
    w.lo = LoadWord<std::uint64_t>(at);
    w.hi = LoadWord<std::uint64_t>(at + 8);
  } else if (n >= 8) {
    w.lo = LoadWord<std::uint64_t>(at);
    // The last 8 bytes, less those the first 8 hold.
    if (n > 8) w.hi = LoadWord<std::uint64_t>(at + n - 8) >> (8 * (kWide - n));
  } else if (n >= 4) {
    // The first 4 bytes and the last 4, which overlap with the same bytes in the same places.
    w.lo = LoadWord<std::uint32_t>(at) | std::uint64_t{LoadWord<std::uint32_t>(at + n - 4)}
                                             << (8 * (n - 4));
  } else if (n != 0) {
    w.lo = std::uint64_t{Byte(at[0])} | std::uint64_t{Byte(at[n / 2])} << (8 * (n / 2)) |
           std::uint64_t{Byte(at[n - 1])} << (8 * (n - 1));
  }
  return w;
}

// A row as it is matched: its last 16 bytes at most, as words. Every byte before them must be
// masked out (only the font row at offset 34 has such bytes), so only the length checks them.
struct WideSignature {
  Wide pattern;
  Wide mask;
  std::size_t size;    // the input must have this many bytes
  std::size_t window;  // where the compared bytes begin
  std::string_view type;
};

constexpr WideSignature Widen(const Signature& s) {
  const std::size_t window = s.pattern.size() > kWide ? s.pattern.size() - kWide : 0;
  std::array<char, kWide> pattern{};
  std::array<char, kWide> mask{};
  std::copy(s.pattern.begin() + window, s.pattern.end(), pattern.begin());
  std::copy(s.mask.begin() + window, s.mask.end(), mask.begin());
  return {std::bit_cast<Wide>(pattern), std::bit_cast<Wide>(mask), s.pattern.size(), window,
          s.type};
}

template <std::size_t N>
constexpr std::array<WideSignature, N> WidenAll(const Signature (&rows)[N]) {
  std::array<WideSignature, N> wide{};
  std::transform(std::begin(rows), std::end(rows), wide.begin(), Widen);
  return wide;
}

constexpr bool MaskedOutBeforeWindow(const Signature& s) {
  const std::size_t window = Widen(s).window;
  return std::all_of(s.mask.begin(), s.mask.begin() + window, [](char m) { return m == 0; });
}
static_assert(std::all_of(std::begin(kHtmlSignatures), std::end(kHtmlSignatures),
                          MaskedOutBeforeWindow));
static_assert(std::all_of(std::begin(kSignatures), std::end(kSignatures), MaskedOutBeforeWindow));
static_assert(std::all_of(std::begin(kLateSignatures), std::end(kLateSignatures),
                          MaskedOutBeforeWindow));

constexpr auto kWideHtmlSignatures = WidenAll(kHtmlSignatures);
constexpr WideSignature kWideXmlSignature = Widen(kXmlSignature);
constexpr auto kWideSignatures = WidenAll(kSignatures);
constexpr auto kWideLateSignatures = WidenAll(kLateSignatures);

// The rows that may follow whitespace are the markup rows, all of which begin with '<', and they
// come first: markup is matched on its own, and only if the body begins with '<' after
// whitespace, and every other row against the body as it is.
constexpr bool IsMarkup(const Signature& s) {
  return s.leading == Leading::kWhitespace && s.pattern[0] == '<' && Byte(s.mask[0]) == 0xFF;
}
static_assert(std::all_of(std::begin(kHtmlSignatures), std::end(kHtmlSignatures), IsMarkup));
static_assert(IsMarkup(kXmlSignature) && WellFormed(kXmlSignature));
static_assert(std::none_of(std::begin(kSignatures), std::end(kSignatures),
                           [](const Signature& s) { return s.leading == Leading::kWhitespace; }));
static_assert(std::none_of(std::begin(kLateSignatures), std::end(kLateSignatures),
                           [](const Signature& s) { return s.leading == Leading::kWhitespace; }));
// Markup rows are matched on the first 16 bytes alone.
static_assert(std::all_of(kWideHtmlSignatures.begin(), kWideHtmlSignatures.end(),
                          [](const WideSignature& s) { return s.window == 0; }));
static_assert(kWideXmlSignature.window == 0);

// What the rows are matched against: the bytes, and the first 16 of them loaded once.
struct Input {
  explicit Input(std::string_view b) : bytes(b), first(Load(b)) {}
  std::string_view bytes;
  Wide first;
};

// Section 6, the pattern matching algorithm, on the first 16 bytes, which a row with no window
// needs alone.
bool MatchesFirst(const Input& in, const WideSignature& s) {
  return in.bytes.size() >= s.size && (in.first.lo & s.mask.lo) == s.pattern.lo &&
         (in.first.hi & s.mask.hi) == s.pattern.hi;
}

bool Matches(const Input& in, const WideSignature& s) {
  if (s.window == 0) return MatchesFirst(in, s);
  if (in.bytes.size() < s.size) return false;
  const Wide w = Load(in.bytes.substr(s.window));
  return (w.lo & s.mask.lo) == s.pattern.lo && (w.hi & s.mask.hi) == s.pattern.hi;
}

// Section 7.1: "<b" must not take "<bx" for a tag, so the byte after the pattern has to end it.
bool MatchesHtml(const Input& in, const WideSignature& s) {
  if (in.bytes.size() <= s.size || !MatchesFirst(in, s)) return false;
  const char end = in.bytes[s.size];
  return end == ' ' || end == '>';
}

// The type of what begins with '<' after whitespace, if it is markup.
std::string_view MarkupType(std::string_view markup) {
  const Input in(markup);
  for (const WideSignature& s : kWideHtmlSignatures) {
    if (MatchesHtml(in, s)) return s.type;
  }
  return MatchesFirst(in, kWideXmlSignature) ? kWideXmlSignature.type : ""sv;
}

// Section 6.2.1: an ISO base media file whose leading "ftyp" box fits in `in` and names "mp4"
// as its major brand or as one of its compatible brands.
bool MatchesMp4(std::string_view in) {
  if (in.size() < 12) return false;
  const std::uint32_t box = std::uint32_t{Byte(in[0])} << 24 | std::uint32_t{Byte(in[1])} << 16 |
                            std::uint32_t{Byte(in[2])} << 8 | std::uint32_t{Byte(in[3])};
  if (in.size() < box || box % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp"sv) return false;
  if (in.substr(8, 3) == "mp4"sv) return true;
  // Bytes 12-15 hold the minor version, not a brand. `box` is a multiple of 4 and at most the
  // size of `in`, so every three-byte read stays inside `in`.
  for (std::size_t i = 16; i < box; i += 4) {
    if (in.substr(i, 3) == "mp4"sv) return true;
  }
  return false;
}

// Every row but the markup ones, in the standard's order, then the binary data bytes; apart from
// the markup, which most bodies are, so that it is matched without a call.
[[gnu::noinline]] std::string_view SignatureType(std::string_view header) {
  const Input whole(header);
  for (const WideSignature& s : kWideSignatures) {
    if (Matches(whole, s)) return s.type;
  }
  if (MatchesMp4(header)) return "video/mp4"sv;
  for (const WideSignature& s : kWideLateSignatures) {
    if (Matches(whole, s)) return s.type;
  }
  return HoldsBinaryData(header) ? kBinary : kPlain;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  const std::string_view header = data.substr(0, kHeaderSize);

  std::size_t start = 0;
  while (start < header.size() && IsWhitespace(header[start])) ++start;
  if (start < header.size() && header[start] == '<') {
    if (const std::string_view type = MarkupType(header.substr(start)); !type.empty()) {
      return type;
    }
  }
  return SignatureType(header);
}

}  // namespace platform::http
