#include "platform/http/wire/head_scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;
using Verdict = HeadScanner::Verdict;
using namespace std::string_literals;

struct Outcome {
  Verdict verdict;
  bhttp::status refusal = bhttp::status::unknown;
  std::size_t size = 0;     // of the head, when complete
  std::size_t skipped = 0;  // empty lines before it
  // When complete, the parts noted: "method", "target", the minor digit, then "name=value" for
  // each field line.
  std::vector<std::string> parts = {};

  bool operator==(const Outcome&) const = default;
};

std::vector<std::string> Parts(const HeadScanner& scan, std::string_view head) {
  std::vector<std::string> parts = {std::string(scan.method().In(head)),
                                    std::string(scan.target().In(head)),
                                    std::string(1, scan.minor_version())};
  for (const FieldLine& f : scan.fields()) {
    parts.push_back(std::string(f.name.In(head)) + "=" + std::string(f.value.In(head)));
  }
  return parts;
}

// Feeds `in` to a scanner in pieces cut at `cuts`, as reads would deliver it, dropping the
// skipped lines from the front as a connection does.
Outcome ScanInPieces(const std::string& in, const std::vector<std::size_t>& cuts) {
  HeadScanner scan;
  std::string unread;
  std::size_t from = 0;
  std::size_t skipped = 0;
  Verdict v = Verdict::kIncomplete;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(in.size());
  for (std::size_t end : ends) {
    unread += in.substr(from, end - from);
    from = end;
    v = scan.Scan(unread);
    const std::size_t n = scan.TakeSkipped();
    skipped += n;
    unread.erase(0, n);
    if (v != Verdict::kIncomplete) break;
  }
  if (v == Verdict::kRefused) return {v, scan.refusal()};
  if (v == Verdict::kComplete) {
    return {v, bhttp::status::unknown, scan.size(), skipped, Parts(scan, unread)};
  }
  return {v};
}

// What the whole input gives must be what every way of cutting it gives: in one piece, byte by
// byte, and in two pieces at every position.
Outcome ScanEveryWay(const std::string& in) {
  const Outcome whole = ScanInPieces(in, {});
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < in.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(ScanInPieces(in, bytes), whole) << "byte by byte";
  for (std::size_t i = 1; i < in.size(); ++i) {
    EXPECT_EQ(ScanInPieces(in, {i}), whole) << "cut at " << i;
  }
  return whole;
}

constexpr auto kBad = bhttp::status::bad_request;

TEST(HeadScanner, JudgesEveryHeadAlikeHoweverItIsCut) {
  const Outcome incomplete{Verdict::kIncomplete};
  // What a whole head is, its parts aside: the next test states them.
  auto complete = [](std::size_t size, std::size_t skipped = 0) {
    return Outcome{Verdict::kComplete, bhttp::status::unknown, size, skipped};
  };
  auto refused = [](bhttp::status s) { return Outcome{Verdict::kRefused, s}; };
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string name, in;
    Outcome want;
  } cases[] = {
      {"a plain head", get, complete(get.size())},
      {"a body after the head", get + "xyz", complete(get.size())},
      {"no fields", "GET / HTTP/1.0\r\n\r\n", complete(18)},
      {"empty lines before it", "\r\n\r\n" + get, complete(get.size(), 4)},
      {"not yet whole", "GET / HTTP/1.1\r\nHost: a\r\n", incomplete},
      {"a field value with obs-text, tabs and spaces", "GET / HTTP/1.1\r\nX: \t\xc3\xa9 a \r\n\r\n",
       complete(29)},
      {"HTTP/1.2, served", "GET / HTTP/1.2\r\n\r\n", complete(18)},

      // RFC 9112 section 2.2: a CR or an LF alone ends no line.
      {"a lone LF before the request line", "\n" + get, refused(kBad)},
      {"a lone CR before the request line", "\rGET / HTTP/1.1\r\n\r\n", refused(kBad)},
      {"bare CRs throughout", "GET / HTTP/1.1\rHost: a\r\r", refused(kBad)},
      {"a head ending in CR and a body byte", "GET / HTTP/1.1\r\nHost: a\r\n\rx", refused(kBad)},
      {"a bare LF ending the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", refused(kBad)},
      {"a bare LF ending a field line", "GET / HTTP/1.1\r\nHost: a\n\r\n", refused(kBad)},
      {"a bare LF ending the head", "GET / HTTP/1.1\r\nHost: a\r\n\n", refused(kBad)},
      // Sections 5.2 and 2.2: refused, not unfolded.
      {"obsolete line folding", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", refused(kBad)},
      {"whitespace before the first field", "GET / HTTP/1.1\r\n\tX: a\r\n\r\n", refused(kBad)},
      // Sections 3 and 5.1.
      {"two spaces in the request line", "GET  / HTTP/1.1\r\n\r\n", refused(kBad)},
      {"a space before the CRLF", "GET / HTTP/1.1 \r\n\r\n", refused(kBad)},
      {"a control byte in the target", "GET /\x01 HTTP/1.1\r\n", refused(kBad)},
      {"a control byte in a head not yet whole", "GET /\x01", refused(kBad)},
      {"a non-token method", "GE@T / HTTP/1.1\r\n\r\n", refused(kBad)},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", refused(kBad)},
      {"an empty field name", "GET / HTTP/1.1\r\n: a\r\n\r\n", refused(kBad)},
      {"NUL in a value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, refused(kBad)},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", refused(kBad)},
      // Section 2.3, and RFC 9110 section 15.6.6 for a major version that is not 1.
      {"a lower-case version", "GET / http/1.1\r\n\r\n", refused(kBad)},
      {"a version of three digits", "GET / HTTP/1.10\r\n\r\n", refused(kBad)},
      {"a version too short", "GET / HTTP/1\r\n\r\n", refused(kBad)},
      {"no version", "GET / \r\n\r\n", refused(kBad)},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", refused(bhttp::status::http_version_not_supported)},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", refused(bhttp::status::http_version_not_supported)},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       refused(bhttp::status::http_version_not_supported)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome got = ScanEveryWay(k.in);
    got.parts.clear();
    EXPECT_EQ(got, k.want);
  }
}

// `n` field lines "Fi: i", and the parts a scanner notes for a GET of "/" with them.
std::string NumberedLines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += "F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  return out;
}
std::vector<std::string> NumberedParts(std::size_t n) {
  std::vector<std::string> out = {"GET", "/", "1"};
  for (std::size_t i = 0; i < n; ++i)
    out.push_back("F" + std::to_string(i) + "=" + std::to_string(i));
  return out;
}

// The parts a whole head is judged by are noted as the bytes pass, however they were cut: the
// split property above covers them too, as ScanEveryWay compares whole outcomes.
TEST(HeadScanner, NotesThePartsOfAHeadAsItPasses) {
  struct Case {
    std::string name, in;
    std::vector<std::string> parts;
  } cases[] = {
      {"a plain head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {"GET", "/", "1", "Host=a"}},
      {"after empty lines",
       "\r\n\r\nPOST /x?y HTTP/1.0\r\nA: 1\r\nB: 2\r\n\r\n",
       {"POST", "/x?y", "0", "A=1", "B=2"}},
      {"no fields", "OPTIONS * HTTP/1.9\r\n\r\n", {"OPTIONS", "*", "9"}},
      {"values trimmed of whitespace around them, not inside",
       "GET / HTTP/1.1\r\nX: \t a \t b\t \r\nY:c\r\n\r\n",
       {"GET", "/", "1", "X=a \t b", "Y=c"}},
      {"empty values", "GET / HTTP/1.1\r\nX:\r\nY: \t \r\n\r\n", {"GET", "/", "1", "X=", "Y="}},
      {"obs-text kept",
       "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n",
       {"GET", "/", "1", "X=caf\xc3\xa9"}},
      {"more lines than a typical head has", "GET / HTTP/1.1\r\n" + NumberedLines(40) + "\r\n",
       NumberedParts(40)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ScanEveryWay(k.in).parts, k.parts);
  }
}

// The last byte a head may have is noted like any other.
TEST(HeadScanner, NotesPartsUpToTheLimit) {
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string name = "X: ";
  // A field whose value ends the head exactly at its limit.
  const std::string value(kHeadLimit - line.size() - name.size() - 4, 'v');
  const std::string head = line + name + value + "\r\n\r\n";
  ASSERT_EQ(head.size(), kHeadLimit);
  HeadScanner scan;
  ASSERT_EQ(scan.Scan(head), Verdict::kComplete);
  ASSERT_EQ(scan.fields().size(), 1U);
  EXPECT_EQ(scan.fields()[0].value.In(head), value);
}

std::string Fields(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "a: b\r\n";
  return out;
}

TEST(HeadScanner, RefusesHeadsPastTheirLimitsWhereverTheReadsEnd) {
  const std::string line = "GET / HTTP/1.1\r\n";
  const std::string at_limit =
      line + "X: " + std::string(kHeadLimit - line.size() - 3 - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), kHeadLimit);
  struct Case {
    std::string name, in;
    Verdict want;
    bhttp::status refusal;
  } cases[] = {
      {"a head of exactly the limit", at_limit, Verdict::kComplete, bhttp::status::unknown},
      {"one byte over", line + "X: a" + at_limit.substr(line.size()), Verdict::kRefused,
       bhttp::status::request_header_fields_too_large},
      {"a target over the limit", "GET /" + std::string(kHeadLimit, 'a'), Verdict::kRefused,
       bhttp::status::uri_too_long},
      {"the most fields", line + Fields(kFieldLimit) + "\r\n", Verdict::kComplete,
       bhttp::status::unknown},
      {"one field too many", line + Fields(kFieldLimit + 1), Verdict::kRefused,
       bhttp::status::request_header_fields_too_large},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (std::size_t piece : {k.in.size(), std::size_t{1}, std::size_t{1000}}) {
      SCOPED_TRACE(piece);
      std::vector<std::size_t> cuts;
      for (std::size_t i = piece; i < k.in.size(); i += piece) cuts.push_back(i);
      const Outcome got = ScanInPieces(k.in, cuts);
      EXPECT_EQ(got.verdict, k.want);
      EXPECT_EQ(got.refusal, k.refusal);
    }
  }
}

// Runs of method, target, name and value bytes are judged many at a time: each byte, wherever it
// falls in a run, is allowed or refused as its place says, however the reads cut the run.
TEST(HeadScanner, JudgesEveryByteAnywhereInALongRun) {
  constexpr std::string_view kTchars =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const auto trimmed = [](std::string v) {
    const std::size_t from = v.find_first_not_of(" \t");
    if (from == std::string::npos) return std::string();
    return v.substr(from, v.find_last_not_of(" \t") + 1 - from);
  };
  constexpr std::size_t kRun = 48;
  for (unsigned byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool vchar = byte >= 0x21 && byte <= 0x7e;
    const bool value_char = vchar || byte >= 0x80 || c == ' ' || c == '\t';
    for (std::size_t i = 0; i <= 40; ++i) {
      std::string run(kRun, 'a');
      run[i] = c;
      const bool tchar = kTchars.find(c) != std::string_view::npos;
      struct Case {
        const char* place;
        std::string method, target, name, value;
        bool allowed;
      } cases[] = {
          {"method", run, "/", "X", "v", tchar},
          {"target", "GET", "/" + run, "X", "v", vchar},
          {"name", "GET", "/", run, "v", tchar},
          {"value", "GET", "/", "X", run, value_char},
      };
      for (const Case& k : cases) {
        // A colon ends the name: the field is another one, which other tests state.
        if (std::string_view(k.place) == "name" && c == ':') continue;
        SCOPED_TRACE(testing::Message() << k.place << ", byte " << byte << " at " << i);
        const std::string head = k.method + " " + k.target + " HTTP/1.1\r\n" + k.name + ": " +
                                 k.value + "\r\nHost: a\r\n\r\n";
        const Outcome want =
            k.allowed
                ? Outcome{Verdict::kComplete,
                          bhttp::status::unknown,
                          head.size(),
                          0,
                          {k.method, k.target, "1", k.name + "=" + trimmed(k.value), "Host=a"}}
                : Outcome{Verdict::kRefused, kBad};
        const std::size_t at = head.find(run) + i;
        for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{},
                                                     {at},
                                                     {at + 1},
                                                     {at - std::min<std::size_t>(at - 1, 7)}}) {
          EXPECT_EQ(ScanInPieces(head, cuts), want);
        }
      }
    }
  }
}

TEST(HeadScanner, SkipsAnyNumberOfEmptyLinesWithoutCountingThem) {
  std::string in;
  for (std::size_t i = 0; i < kHeadLimit; ++i) in += "\r\n";
  in += "GET / HTTP/1.1\r\n\r\n";
  const Outcome got = ScanInPieces(in, {1000, 70000});
  EXPECT_EQ(got.verdict, Verdict::kComplete);
  EXPECT_EQ(got.skipped, 2 * kHeadLimit);
  EXPECT_EQ(got.size, 18u);
}

}  // namespace
}  // namespace platform::http
