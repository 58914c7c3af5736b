#include "platform/http/wire/head_scanner.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/http/wire/char_classes.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

#if defined(__SSE2__)
// One bit for each byte of `b` that may not be of class `k`. Exact for targets and values; for
// tokens only letters and '-' pass, which nearly every field name is made of, and the byte loop
// judges whatever else is marked.
template <CharClass k>
unsigned Stoppers(__m128i b) {
  const auto is = [&](char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
  if constexpr (k == kTargetChar) {
    // VCHAR: 0x21 to 0x7e. Signed comparisons: bytes from 0x80 are below every ASCII byte.
    const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(b, _mm_set1_epi8('!')), is('\x7f'));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  } else if constexpr (k == kValueChar) {
    // Control bytes but HTAB, and DEL; obs-text passes.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8('\x1f')), b);
    const __m128i stop = _mm_or_si128(_mm_andnot_si128(is('\t'), control), is('\x7f'));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  } else {
    // Setting 0x20 folds upper-case letters onto lower-case ones and no other byte onto them;
    // shifted so that 'a' is the lowest signed byte, the letters are what a signed comparison
    // leaves below 'a' + 26.
    const __m128i folded = _mm_or_si128(b, _mm_set1_epi8(0x20));
    const __m128i shifted = _mm_add_epi8(folded, _mm_set1_epi8(static_cast<char>(0x80 - 'a')));
    const __m128i letter = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-0x80 + 26)));
    const __m128i pass = _mm_or_si128(letter, is('-'));
    return ~static_cast<unsigned>(_mm_movemask_epi8(pass)) & 0xffffU;
  }
}
#endif

// Skips the bytes of class `k` before `stop`: targets, names and field values come in runs,
// which the wide steps pass 16 bytes at a time up to the first byte they cannot vouch for; the
// byte loop goes on from there, but for an exact step, whose first stopper is not of the class.
template <CharClass k>
[[gnu::always_inline]] inline const char* SkipRun(const char* p, const char* stop) {
#if defined(__SSE2__)
  while (stop - p >= 16) {
    const unsigned stoppers = Stoppers<k>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (stoppers != 0) {
      p += std::countr_zero(stoppers);
      if constexpr (k != kToken) return p;
      break;
    }
    p += 16;
  }
#endif
  while (p != stop && Is(*p, k)) ++p;
  return p;
}

}  // namespace

HeadScanner::Verdict HeadScanner::Refuse(bhttp::status s) {
  refusal_ = s;
  return Verdict::kRefused;
}

bhttp::status HeadScanner::OverLimit(State state) {
  // RFC 6585 section 5 for the fields; RFC 9112 section 3 for a request line, in practice its
  // target, that outgrew the whole room.
  switch (state) {
    case State::kFieldStart:
    case State::kFieldName:
    case State::kFieldValue:
    case State::kFieldLf:
    case State::kHeadLf:
      return bhttp::status::request_header_fields_too_large;
    default:
      return bhttp::status::uri_too_long;
  }
}

std::size_t HeadScanner::TakeSkipped() {
  pos_ -= skipped_;
  return std::exchange(skipped_, 0);
}

// Inlined into Scan, its only caller, which then does no more than call it.
[[gnu::always_inline]] inline bool HeadScanner::ScanWhole(std::string_view head) {
  const char* const data = head.data();
  // A head complete within its limit is one the byte loop completes too.
  const char* const end = data + std::min(head.size(), kHeadLimit);
  const auto at = [&](const char* q) { return static_cast<std::uint16_t>(q - data); };
  // Whether `q`, with at least s.size() bytes after it, begins with `s`: a few loads, as the
  // compiler compares bytes of a size it knows.
  const auto begins = [](const char* q, std::string_view s) {
    return std::memcmp(q, s.data(), s.size()) == 0;
  };
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  const auto fail = [&] {
    fields_.clear();
    return false;
  };
  const char* p = data;

  // method SP: most are GET.
  if (end - p >= 4 && begins(p, "GET ")) {
    p += 3;
  } else {
    p = SkipRun<kToken>(p, end);
    if (p == data || p == end || *p != ' ') return false;
  }
  const Span method{0, at(p)};

  // request-target SP
  const char* const target = ++p;
  p = SkipRun<kTargetChar>(p, end);
  if (p == end || *p != ' ' || p == target) return false;
  const Span target_span{at(target), static_cast<std::uint16_t>(p - target)};

  // HTTP-version CRLF, of major version 1: the byte loop refuses any other.
  ++p;
  if (end - p < 10) return false;
  char minor = '1';
  if (!begins(p, "HTTP/1.1\r\n")) {
    minor = p[7];
    if (!begins(p, "HTTP/1.") || minor < '0' || minor > '9' || !begins(p + 8, "\r\n")) {
      return false;
    }
  }
  p += 10;

  // *( field-line CRLF ) CRLF
  for (;;) {
    if (end - p < 2) return fail();
    if (*p == '\r') {
      if (p[1] != '\n') return fail();
      p += 2;
      break;
    }
    const char* const name = p;
    p = SkipRun<kToken>(p, end);
    if (p == end || *p != ':' || p == name || fields_.size() == kFieldLimit) return fail();
    const auto name_size = static_cast<std::uint16_t>(p - name);
    const char* value = ++p;
    p = SkipRun<kValueChar>(p, end);
    if (end - p < 2 || !begins(p, "\r\n")) return fail();
    // The CR stops the first loop.
    while (is_space(*value)) ++value;
    const char* value_end = p;
    while (value_end != value && is_space(value_end[-1])) --value_end;
    FieldLine& field = AddField();
    field.name.at = at(name);
    field.name.size = name_size;
    field.value.at = at(value);
    field.value.size = static_cast<std::uint16_t>(value_end - value);
    p += 2;
  }
  method_ = method;
  target_ = target_span;
  major_ = '1';
  minor_ = minor;
  pos_ = static_cast<std::size_t>(p - data);
  state_ = State::kDone;
  return true;
}

FieldLine& HeadScanner::AddField() {
  if (!fields_.stable_emplace_back()) AddFieldPastRoom();
  return fields_.back();
}

void HeadScanner::AddFieldPastRoom() { fields_.emplace_back(); }

void HeadScanner::NoteValueEnd(const char* head, std::uint16_t end) {
  Span& value = fields_.back().value;
  const auto is_space = [&](std::uint16_t i) { return head[i] == ' ' || head[i] == '\t'; };
  while (value.at < end && is_space(value.at)) ++value.at;
  while (end > value.at && is_space(static_cast<std::uint16_t>(end - 1))) --end;
  value.size = static_cast<std::uint16_t>(end - value.at);
}

HeadScanner::Verdict HeadScanner::Scan(std::string_view head) {
  if (state_ == State::kDone) return Verdict::kComplete;
  if (refusal_ != bhttp::status::unknown) return Verdict::kRefused;
  // Nothing new to judge; an empty view may have no bytes to point at.
  if (head.size() == pos_) return Verdict::kIncomplete;
  // A head that came in one read, as nearly all do, is judged without the states of the loop.
  if (state_ == State::kBeforeRequest && pos_ == 0 && ScanWhole(head)) return Verdict::kComplete;
  return ScanBytes(head);
}

HeadScanner::Verdict HeadScanner::ScanBytes(std::string_view head) {
  const char* const data = head.data();
  const char* const end = data + head.size();
  const char* p = data + pos_;
  // Where the byte just judged stands in the head, which begins after the skipped lines: what
  // a span notes.
  const auto at = [&] {
    return static_cast<std::uint16_t>(static_cast<std::size_t>(p - 1 - data) - skipped_);
  };
  // Every byte past the skipped lines counts towards the limit; the first one over it refuses.
  const auto limit = [&] { return std::min(end, data + skipped_ + kHeadLimit); };
  const char* stop = limit();
  const auto bad = bhttp::status::bad_request;
  // The loop keeps its place in locals, which the compiler holds in registers, and stores them
  // when it leaves.
  State state = state_;
  const auto leave = [&](Verdict v) {
    pos_ = static_cast<std::size_t>(p - data);
    state_ = state;
    return v;
  };
  const auto refuse = [&](bhttp::status s) {
    --p;  // at the byte refused
    return leave(Refuse(s));
  };

  for (;;) {
    if (p == stop) {
      if (p == end) return leave(Verdict::kIncomplete);
      return leave(Refuse(OverLimit(state)));
    }
    const char c = *p++;
    switch (state) {
      case State::kBeforeRequest:
        if (c == '\r') {
          state = State::kEmptyLineLf;
        } else if (Is(c, kToken)) {
          state = State::kMethod;
        } else {
          return refuse(bad);
        }
        break;
      case State::kEmptyLineLf:
        if (c != '\n') return refuse(bad);
        skipped_ = static_cast<std::size_t>(p - data);
        stop = limit();
        state = State::kBeforeRequest;
        break;
      case State::kMethod:
        if (Is(c, kToken)) {
          p = SkipRun<kToken>(p, stop);
        } else if (c == ' ') {
          method_ = {0, at()};
          state = State::kTargetStart;
        } else {
          return refuse(bad);
        }
        break;
      case State::kTargetStart:
        // A second space, or no target at all.
        if (!Is(c, kTargetChar)) return refuse(bad);
        target_.at = at();
        state = State::kTarget;
        p = SkipRun<kTargetChar>(p, stop);
        break;
      case State::kTarget:
        if (Is(c, kTargetChar)) {
          p = SkipRun<kTargetChar>(p, stop);
        } else if (c == ' ') {
          target_.size = static_cast<std::uint16_t>(at() - target_.at);
          state = State::kVersion;
        } else {
          return refuse(bad);
        }
        break;
      case State::kVersion: {
        // HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive (RFC 9112 section 2.3).
        static constexpr std::string_view kName = "HTTP/";
        const auto is_digit = [](char d) { return d >= '0' && d <= '9'; };
        // A version whose bytes are all here is judged in one step, byte by byte otherwise.
        if (version_len_ == 0 && stop - p >= 7 && std::string_view(p - 1, kName.size()) == kName &&
            is_digit(p[4]) && p[5] == '.' && is_digit(p[6])) {
          major_ = p[4];
          minor_ = p[6];
          p += 7;
          state = State::kRequestLineCr;
          break;
        }
        const std::size_t i = version_len_++;
        const bool digit = is_digit(c);
        if (!(i < kName.size() ? c == kName[i] : i == 6 ? c == '.' : digit)) return refuse(bad);
        if (i == 5) major_ = c;
        if (i == 7) {
          minor_ = c;
          state = State::kRequestLineCr;
        }
        break;
      }
      case State::kRequestLineCr:
        if (c != '\r') return refuse(bad);
        state = State::kRequestLineLf;
        break;
      case State::kRequestLineLf:
        if (c != '\n') return refuse(bad);
        if (major_ != '1') return refuse(bhttp::status::http_version_not_supported);
        state = State::kFieldStart;
        break;
      case State::kFieldStart:
        if (c == '\r') {
          state = State::kHeadLf;
          break;
        }
        // Whitespace here folds the line above, or comes before the first field.
        if (!Is(c, kToken)) return refuse(bad);
        if (fields_.size() == kFieldLimit) {
          return refuse(bhttp::status::request_header_fields_too_large);
        }
        AddField().name.at = at();
        state = State::kFieldName;
        p = SkipRun<kToken>(p, stop);
        break;
      case State::kFieldName:
        if (Is(c, kToken)) {
          p = SkipRun<kToken>(p, stop);
        } else if (c == ':') {
          FieldLine& field = fields_.back();
          field.name.size = static_cast<std::uint16_t>(at() - field.name.at);
          field.value.at = static_cast<std::uint16_t>(at() + 1);
          state = State::kFieldValue;
          p = SkipRun<kValueChar>(p, stop);
        } else {
          // Whitespace between the name and the colon among them (RFC 9112 section 5.1).
          return refuse(bad);
        }
        break;
      case State::kFieldValue:
        if (Is(c, kValueChar)) {
          p = SkipRun<kValueChar>(p, stop);
        } else if (c == '\r') {
          NoteValueEnd(data + skipped_, at());
          state = State::kFieldLf;
          // The LF that should follow, without a turn of the loop for it.
          if (p != stop && *p == '\n') {
            ++p;
            state = State::kFieldStart;
          }
        } else {
          return refuse(bad);
        }
        break;
      case State::kFieldLf:
        if (c != '\n') return refuse(bad);
        state = State::kFieldStart;
        break;
      case State::kHeadLf:
        if (c != '\n') return refuse(bad);
        state = State::kDone;
        return leave(Verdict::kComplete);
      case State::kDone:
        break;
    }
  }
}

}  // namespace platform::http
