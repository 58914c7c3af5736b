// The running program as a strict HTTP/1.1 origin server (RFC 9110, RFC 9112): raw requests,
// the status of each answer, and whether the connection outlives them.
//
// Where the RFCs leave the server a choice, the rows take the strict one and say so: a bare LF
// is not a line terminator (RFC 9112 section 2.2), whitespace around the parts of the request
// line is not collapsed (section 3), obsolete line folding and whitespace before the first field
// line are refused rather than repaired (sections 5.2 and 2.2), NUL in a field value is refused
// rather than replaced (RFC 9110 section 5.5), a Content-Length list of one repeated value is
// taken as that value (RFC 9110 section 8.6), a transfer coding the server does not decode gets
// 501 (RFC 9112 section 6.1), an https target over plain TCP gets 421 (RFC 9110 section 7.4),
// and a percent-encoded NUL in the path is refused. Dot segments resolve as RFC 3986 section
// 5.2.4 has it (a final one leaves its slash), but on the decoded path: "%2F" counts as a "/",
// so that no ".." survives in the path a handler sees, whatever encoding hid it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/string.hpp>

#include "tests/e2e/http_client.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

namespace http = boost::beast::http;
using namespace std::string_literals;

class ConformanceTest : public ServerTest {};

// Which resource the last answer must come from, beyond its status.
enum Served { kAnything, kFile, kPage };

struct Case {
  std::string_view name;
  std::string request;             // sent at once, pipelined requests included
  std::vector<unsigned> statuses;  // of the answers, interim ones included, in order
  bool stays_open;                 // whether a further request on the connection is answered
  Served served = kAnything;
  std::optional<std::string_view> location = std::nullopt;  // of the last answer
};

constexpr std::string_view kFollowUp = "GET /check HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::size_t kOverHeadLimit = 64 * 1024 + 512;

// Waits that only a server which kept a connection open, or answered too little, runs into.
Clock::time_point ShortDeadline() { return Deadline(std::chrono::seconds(3)); }

std::string Post(std::string_view fields, std::string_view body) {
  return Request("POST", "/check", fields) + std::string(body);
}

std::string Chunked(std::string_view chunks) {
  return Post("Transfer-Encoding: chunked\r\n", chunks);
}

// A request of `line` with a Host field and no body.
Case Line(std::string_view name, std::string_view line, std::vector<unsigned> statuses,
          bool stays_open, Served served = kAnything) {
  return {name, std::string(line) + "\r\nHost: x\r\n\r\n", std::move(statuses), stays_open, served};
}

Case Redirect(std::string_view target, std::string_view location) {
  return {target, Request("GET", target), {307}, true, kAnything, location};
}

// The statuses of what the server sent after the expected answers, for a failure message.
std::string Leftover(Connection& c) {
  std::string out = "then:";
  for (;;) {
    auto r = c.Read(false, ShortDeadline());
    if (!r) return out + " (" + r.error().message + ")";
    out += " " + std::to_string(r->result_int());
  }
}

// A refusal carries the status line, a short text that names it, and the end of the
// connection (RFC 9112 section 9.6).
void ExpectRefusal(const Response& r) {
  EXPECT_TRUE(boost::beast::iequals(r[http::field::connection], "close"))
      << "Connection: " << r[http::field::connection];
  EXPECT_TRUE(r[http::field::content_type].starts_with("text/plain"))
      << r[http::field::content_type];
  EXPECT_FALSE(r.body().empty());
  EXPECT_LT(r.body().size(), 100u) << r.body();
}

void Check(const Case& k) {
  auto c = Connection::Open("127.0.0.1");
  ASSERT_TRUE(c) << c.error().message;
  // The server may answer and close before it has read all of a request it refuses, so a failed
  // send does not decide the case; the answers do.
  (void)c->Send(k.request);

  std::optional<Response> last;
  for (std::size_t i = 0; i < k.statuses.size(); ++i) {
    auto r = c->Read(false, i == 0 ? Deadline() : ShortDeadline());
    ASSERT_TRUE(r) << "answer " << i + 1 << " of " << k.statuses.size() << ": "
                   << r.error().message;
    EXPECT_EQ(r->result_int(), k.statuses[i]) << "answer " << i + 1;
    if (r->result_int() >= 400) ExpectRefusal(*r);
    last = std::move(*r);
  }
  // An answer with the wrong status would only fail these too.
  if (last && last->result_int() == k.statuses.back()) {
    if (k.served == kFile) ExpectEmptyFile(*last);
    if (k.served == kPage) ExpectSharePage(*last);
    if (k.location) {
      EXPECT_EQ((*last)[http::field::location], *k.location);
    } else {
      EXPECT_EQ(last->count(http::field::location), 0u) << (*last)[http::field::location];
    }
  }

  if (k.stays_open) {
    auto r = c->RoundTrip(kFollowUp, false, ShortDeadline());
    ASSERT_TRUE(r) << "the connection did not stay open: " << r.error().message;
    ExpectEmptyFile(*r);
    return;
  }
  // RFC 9112 section 9.6: the last answer before the close says so.
  if (last) {
    EXPECT_TRUE(boost::beast::iequals((*last)[http::field::connection], "close"))
        << "Connection: " << (*last)[http::field::connection];
  }
  EXPECT_TRUE(c->ClosedByPeer(ShortDeadline())) << "the connection stayed open; " << Leftover(*c);
}

void CheckAll(const std::vector<Case>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Check(k);
  }
}

TEST_F(ConformanceTest, RequestLine) {
  CheckAll({
      // Methods: a case-sensitive token, served whatever it is (RFC 9110 section 9.1).
      Line("a made-up method", "FROBNICATE /check HTTP/1.1", {200}, true, kFile),
      Line("a lower-case get is a method of its own", "get /check HTTP/1.1", {200}, true, kFile),
      // Not HEAD, so the page comes with its body (RFC 9110 section 9.3.2).
      Line("a lower-case head is not HEAD", "head / HTTP/1.1", {200}, true, kPage),
      Line("a method with a non-token character", "GE@T /check HTTP/1.1", {400}, false),
      Line("no method", " /check HTTP/1.1", {400}, false),

      // The four forms of the target (RFC 9112 section 3.2).
      Line("origin form", "GET /check HTTP/1.1", {200}, true, kFile),            // 3.2.1
      Line("absolute form", "GET http://x/check HTTP/1.1", {200}, true, kFile),  // 3.2.2
      Line("absolute form, scheme in capitals", "GET HTTP://X/check HTTP/1.1", {200}, true,
           kFile),  // 3.2.2, RFC 3986 section 3.1
      // An empty path in an http URI is "/" (RFC 9110 section 4.2.3).
      Line("absolute form with no path", "GET http://x HTTP/1.1", {200}, true, kPage),
      // Its host, not the Host field, names the resource (RFC 9112 section 3.2.2).
      {"absolute form, the Host field differs",
       "GET http://x/check HTTP/1.1\r\nHost: y\r\n\r\n",
       {200},
       true,
       kFile},
      // An http URI has an authority with a host (RFC 9110 section 4.2.1).
      Line("absolute form with an empty host", "GET http:///check HTTP/1.1", {400}, false),
      Line("absolute form with no authority", "GET http:/check HTTP/1.1", {400}, false),
      Line("absolute form of another scheme", "GET ftp://x/check HTTP/1.1", {400}, false),
      // RFC 9110 section 7.4: an https resource only over a secured connection; 421 is the
      // answer for a request this server cannot serve as addressed (section 15.5.20).
      Line("absolute form with https over plain TCP", "GET https://x/check HTTP/1.1", {421}, false),
      // A 2xx would tell the client a tunnel is open (RFC 9110 section 9.3.6); there is none.
      Line("authority form with CONNECT", "CONNECT x:443 HTTP/1.1", {501}, false),  // 3.2.3
      Line("origin form with CONNECT", "CONNECT /check HTTP/1.1", {400}, false),    // 3.2.3
      Line("authority form with GET, numeric host", "GET 127.0.0.1:8080 HTTP/1.1", {400},
           false),  // 3.2.3
      // Also an absolute URI with the scheme "localhost", which no http server serves.
      Line("authority form with GET, named host", "GET localhost:8080 HTTP/1.1", {400},
           false),  // 3.2.3
      // An empty answer about the server itself (RFC 9110 section 9.3.7).
      Line("asterisk form with OPTIONS", "OPTIONS * HTTP/1.1", {200}, true, kFile),  // 3.2.4
      Line("asterisk form with GET", "GET * HTTP/1.1", {400}, false),                // 3.2.4

      // Versions (RFC 9112 section 2.3; RFC 9110 section 2.5).
      Line("HTTP/1.0", "GET /check HTTP/1.0", {200}, false, kFile),
      // A higher minor version is served as the highest one the server knows (RFC 9110 2.5).
      Line("HTTP/1.2", "GET /check HTTP/1.2", {200}, true, kFile),
      // RFC 9110 section 15.6.6: the major version is not supported.
      Line("HTTP/2.0", "GET /check HTTP/2.0", {505}, false),
      Line("HTTP/3.0", "GET /check HTTP/3.0", {505}, false),
      Line("HTTP/0.9 with a version", "GET /check HTTP/0.9", {505}, false),
      // HTTP-version = HTTP-name "/" DIGIT "." DIGIT, the name case-sensitive (RFC 9112 2.3).
      Line("no minor version", "GET /check HTTP/1", {400}, false),
      // Too short to hold a version: refused, not waited on for more bytes.
      {"no version, nothing after", "GET / \r\n\r\n", {400}, false},
      Line("three numbers", "GET /check HTTP/1.1.1", {400}, false),
      Line("two digits in the major version", "GET /check HTTP/01.1", {400}, false),
      Line("two digits in the minor version", "GET /check HTTP/1.10", {400}, false),
      Line("lower-case name", "GET /check http/1.1", {400}, false),

      // One SP between the parts, none around them (RFC 9112 section 3).
      Line("two spaces before the target", "GET  /check HTTP/1.1", {400}, false),
      Line("two spaces before the version", "GET /check  HTTP/1.1", {400}, false),
      Line("a tab for a space", "GET\t/check HTTP/1.1", {400}, false),
      Line("no target", "GET HTTP/1.1", {400}, false),
      Line("a space before the CRLF", "GET /check HTTP/1.1 ", {400}, false),

      // RFC 9112 section 3 and RFC 9110 section 15.5.15.
      {"a target over the 64 KiB limit",
       Request("GET", "/check?" + std::string(kOverHeadLimit, 'a')),
       {414},
       false},

      // RFC 9112 section 2.2: empty lines before a request line are ignored, as some clients
      // send one after a body.
      {"empty lines before the request line",
       "\r\n\r\n" + Request("GET", "/check"),
       {200},
       true,
       kFile},
      {"an empty line between pipelined requests",
       Request("GET", "/check") + "\r\n" + Request("GET", "/check"),
       {200, 200},
       true,
       kFile},
  });
}

TEST_F(ConformanceTest, HeaderFields) {
  CheckAll({
      // RFC 9112 section 3.2: exactly one valid Host in HTTP/1.1, whatever the target's form.
      {"HTTP/1.1 without Host", "GET /check HTTP/1.1\r\n\r\n", {400}, false},
      {"HTTP/1.1 with two Host fields",
       "GET /check HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       {400},
       false},
      {"absolute form without Host", "GET http://x/check HTTP/1.1\r\n\r\n", {400}, false},
      {"HTTP/1.0 without Host", "GET /check HTTP/1.0\r\n\r\n", {200}, false, kFile},
      // Host = uri-host [ ":" port ] (RFC 9110 section 7.2).
      {"a Host with a space", "GET /check HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, false},
      {"a Host with a path", "GET /check HTTP/1.1\r\nHost: x/check\r\n\r\n", {400}, false},
      {"a Host with userinfo", "GET /check HTTP/1.1\r\nHost: u@x\r\n\r\n", {400}, false},
      {"a Host with a port that is not a number",
       "GET /check HTTP/1.1\r\nHost: x:y\r\n\r\n",
       {400},
       false},

      // RFC 9112 section 5.1: no whitespace between the name and the colon.
      {"a space before the colon", "GET /check HTTP/1.1\r\nHost : x\r\n\r\n", {400}, false},
      {"a tab before the colon", Request("GET", "/check", "X-A\t: v\r\n"), {400}, false},
      // RFC 9112 section 2.2: refused, rather than the line skipped.
      {"whitespace before the first field line",
       "GET /check HTTP/1.1\r\n X: v\r\nHost: x\r\n\r\n",
       {400},
       false},
      // RFC 9112 section 5.2: refused, rather than unfolded.
      {"obsolete line folding", Request("GET", "/check", "X-A: a\r\n b\r\n"), {400}, false},

      // Field names are tokens (RFC 9110 section 5.1).
      {"a space in a name", Request("GET", "/check", "X A: v\r\n"), {400}, false},
      {"a parenthesis in a name", Request("GET", "/check", "X(A): v\r\n"), {400}, false},
      {"a non-ASCII byte in a name", Request("GET", "/check", "X-\xc3\xa9: v\r\n"), {400}, false},
      {"an empty name", Request("GET", "/check", ": v\r\n"), {400}, false},
      // Field values: VCHAR, obs-text, SP and HTAB (RFC 9110 section 5.5).
      {"NUL in a value", Request("GET", "/check", "X-A: a\0b\r\n"s), {400}, false},
      {"CR alone in a value", Request("GET", "/check", "X-A: a\rb\r\n"), {400}, false},
      {"LF alone in a value", Request("GET", "/check", "X-A: a\nb\r\n"), {400}, false},
      {"DEL in a value", Request("GET", "/check", "X-A: a\x7f\r\n"), {400}, false},
      {"obs-text and a tab in a value",
       Request("GET", "/check", "X-A: caf\xc3\xa9\tau lait\r\n"),
       {200},
       true,
       kFile},

      // RFC 9112 section 2.2 lets a recipient take a bare LF for a line end; this one does not.
      {"a bare LF ending the request line", "GET /check HTTP/1.1\nHost: x\r\n\r\n", {400}, false},
      {"a bare LF ending a field line",
       "GET /check HTTP/1.1\r\nHost: x\nX-A: v\r\n\r\n",
       {400},
       false},
      {"a bare LF ending the header section", "GET /check HTTP/1.1\r\nHost: x\r\n\n", {400}, false},
      {"bare LFs throughout", "GET /check HTTP/1.1\nHost: x\n\n", {400}, false},

      // RFC 6585 section 5: the request line and the fields share the 64 KiB limit.
      {"one field over the 64 KiB limit",
       Request("GET", "/check", "X-Big: " + std::string(kOverHeadLimit, 'a') + "\r\n"),
       {431},
       false},
      {"many fields together over the 64 KiB limit",
       [] {
         std::string fields;
         for (int i = 0; fields.size() < kOverHeadLimit; ++i) {
           fields += "X-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n";
         }
         return Request("GET", "/check", fields);
       }(),
       {431},
       false},
  });
}

// The smuggling cases: a body whose length two parties could read differently is refused and
// the connection closed (RFC 9112 sections 6.1 and 6.3), never served.
TEST_F(ConformanceTest, MessageBodyFraming) {
  CheckAll({
      // RFC 9112 section 6.1: refused, and closed either way.
      {"Content-Length, then Transfer-Encoding",
       Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       {400},
       false},
      {"Transfer-Encoding, then Content-Length",
       Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
       {400},
       false},
      {"a non-chunked Transfer-Encoding, then Content-Length",
       Post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"),
       {400},
       false},

      // RFC 9112 section 6.3 item 5 and RFC 9110 section 8.6.
      {"two different Content-Length fields",
       Post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"),
       {400},
       false},
      {"a list of different lengths", Post("Content-Length: 5, 6\r\n", "hello!"), {400}, false},
      // RFC 9110 section 8.6 allows taking a repeated value as one.
      {"a list of one repeated length",
       Post("Content-Length: 5, 5\r\n", "hello"),
       {200},
       true,
       kFile},
      {"two fields of the same length",
       Post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
       {200},
       true,
       kFile},
      // Content-Length = 1*DIGIT (RFC 9110 section 8.6).
      {"a non-numeric length", Post("Content-Length: five\r\n", "hello"), {400}, false},
      {"a negative length", Post("Content-Length: -5\r\n", "hello"), {400}, false},
      {"a length with a plus sign", Post("Content-Length: +5\r\n", "hello"), {400}, false},
      {"an empty length", Post("Content-Length:\r\n", "hello"), {400}, false},
      {"a length of 20 digits",
       Post("Content-Length: 99999999999999999999\r\n", "hello"),
       {400},
       false},

      // RFC 9112 section 6.3 item 4: chunked not final leaves the length unknown.
      {"Transfer-Encoding gzip", Post("Transfer-Encoding: gzip\r\n", "hello"), {400}, false},
      {"Transfer-Encoding chunked, gzip",
       Post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"),
       {400},
       false},
      {"Transfer-Encoding identity",
       Post("Transfer-Encoding: identity\r\n", "hello"),
       {400},
       false},
      {"an unknown transfer coding",
       Post("Transfer-Encoding: frobnicate\r\n", "hello"),
       {400},
       false},
      // RFC 9112 section 6.1: chunked is applied once at most.
      {"chunked twice in one field",
       Post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n0\r\n\r\n"),
       {400},
       false},
      {"chunked in two fields",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       {400},
       false},
      // RFC 9112 section 6.1: a coding the server does not decode.
      {"Transfer-Encoding gzip, chunked",
       Post("Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       {501},
       false},
      // Coding names are case-insensitive (RFC 9112 section 7).
      {"Transfer-Encoding Chunked",
       Post("Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       {200},
       true,
       kFile},
      // RFC 9112 section 6.1: the framing of an HTTP/1.0 message with Transfer-Encoding is
      // faulty.
      {"HTTP/1.0 with Transfer-Encoding chunked",
       "POST /check HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {400},
       false},

      // chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF (RFC 9112 section 7.1).
      {"a chunk size that is not hex", Chunked("zz\r\nhello\r\n0\r\n\r\n"), {400}, false},
      {"a chunk size of 20 hex digits",
       Chunked(std::string(20, 'f') + "\r\nhello\r\n0\r\n\r\n"),
       {400},
       false},
      {"a negative chunk size", Chunked("-5\r\nhello\r\n0\r\n\r\n"), {400}, false},
      {"no CRLF after the chunk data", Chunked("5\r\nhello0\r\n\r\n"), {400}, false},
      // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ) (7.1.1).
      {"an extension with no name", Chunked("5;\r\nhello\r\n0\r\n\r\n"), {400}, false},
      {"an extension with a value and no name",
       Chunked("5;=x\r\nhello\r\n0\r\n\r\n"),
       {400},
       false},
      {"an extension with a name only", Chunked("5;ext\r\nhello\r\n0\r\n\r\n"), {200}, true, kFile},
      {"extensions with token and quoted values",
       Chunked("5;a=1;b=\"x y\"\r\nhello\r\n0;c\r\n\r\n"),
       {200},
       true,
       kFile},
      // RFC 9112 section 7.1.2: trailer fields are taken and dropped.
      {"trailer fields",
       Chunked("5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n"),
       {200},
       true,
       kFile},
      {"a malformed trailer field", Chunked("5\r\nhello\r\n0\r\nNo colon\r\n\r\n"), {400}, false},
  });
}

TEST_F(ConformanceTest, ExpectAndPersistence) {
  const std::string good = Request("GET", "/check");
  CheckAll({
      // RFC 9110 section 10.1.1: an interim 100 before reading a body the client waits to send.
      {"100-continue with a body",
       Post("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"),
       {100, 200},
       true,
       kFile},
      {"100-continue with a chunked body",
       Post("Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
       {100, 200},
       true,
       kFile},
      {"100-continue in capitals",
       Post("Expect: 100-Continue\r\nContent-Length: 5\r\n", "hello"),
       {100, 200},
       true,
       kFile},
      // With no body to wait for, the final answer is the only one.
      {"100-continue with Content-Length 0",
       Post("Expect: 100-continue\r\nContent-Length: 0\r\n", ""),
       {200},
       true,
       kFile},
      {"100-continue with no body",
       Request("GET", "/check", "Expect: 100-continue\r\n"),
       {200},
       true,
       kFile},
      // An HTTP/1.0 client knows no interim answers: the expectation is ignored.
      {"100-continue in HTTP/1.0",
       "POST /check HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       {200},
       false,
       kFile},

      // RFC 9112 section 9.3: persistence by version and by the close and keep-alive options;
      // that HTTP/1.0 closes by default, the rows of the other groups show.
      {"HTTP/1.0 with keep-alive",
       "GET /check HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200},
       true,
       kFile},
      {"HTTP/1.1", good, {200}, true, kFile},
      {"HTTP/1.1 with close",
       Request("GET", "/check", "Connection: close\r\n"),
       {200},
       false,
       kFile},
      // Options are case-insensitive tokens (RFC 9110 section 7.6.1); close wins (9112 9.6).
      {"HTTP/1.1 with Close",
       Request("GET", "/check", "Connection: Close\r\n"),
       {200},
       false,
       kFile},
      {"HTTP/1.1 with keep-alive, close",
       Request("GET", "/check", "Connection: keep-alive, close\r\n"),
       {200},
       false,
       kFile},

      // RFC 9112 section 9.3.2: answers in order. A refused request ends the connection, and
      // what follows it is never served.
      {"good, good, malformed, good",
       good + good + "GET /check HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n" + good,
       {200, 200, 400},
       false},
      {"good, good, two Hosts, good",
       good + good + "GET /check HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + good,
       {200, 200, 400},
       false},
      // RFC 9112 section 9.6: nothing after a request with close is served.
      {"close, then another request",
       Request("GET", "/check", "Connection: close\r\n") + good,
       {200},
       false,
       kFile},
      {"HTTP/1.0, then another request", "GET /check HTTP/1.0\r\n\r\n" + good, {200}, false, kFile},
  });
}

// The target is a URI reference (RFC 3986) in origin form; the router redirects a path that is
// not canonical to the one it stands for, with the query kept.
TEST_F(ConformanceTest, Paths) {
  CheckAll({
      // Percent-encoded unreserved characters are the characters (RFC 3986 section 6.2.2.2).
      {"/%63heck", Request("GET", "/%63heck"), {200}, true, kFile},
      // pct-encoded = "%" HEXDIG HEXDIG (RFC 3986 section 2.1).
      {"/%zz", Request("GET", "/%zz"), {400}, false},
      {"/%4", Request("GET", "/%4"), {400}, false},
      // A decoded NUL could cut a path short wherever it becomes a C string.
      {"/a%00b", Request("GET", "/a%00b"), {400}, false},
      // The path is cleaned once decoded, so an encoded "/" separates segments like "/" does
      // and cannot smuggle a ".." past the cleaning.
      {"/a%2Fb", Request("GET", "/a%2Fb"), {200}, true, kPage},
      Redirect("/x%2F..%2Fcheck", "/check"),
      Redirect("/a/./b%2Fc", "/a/b/c"),
      // Characters a URI cannot hold raw (RFC 3986 section 2; RFC 9112 section 3.2).
      {"a raw NUL", Request("GET", "/a\0b"s), {400}, false},
      {"a double quote", Request("GET", "/a\"b"), {400}, false},
      {"a raw non-ASCII byte", Request("GET", "/caf\xc3\xa9"), {400}, false},

      // Dot segments in every position, by remove_dot_segments (RFC 3986 sections 5.2.4 and
      // 6.2.2.3): a final "." or ".." leaves the directory, with its slash.
      Redirect("/.", "/"),
      Redirect("/..", "/"),
      Redirect("/a/.", "/a/"),
      Redirect("/a/..", "/"),
      Redirect("/./a", "/a"),
      Redirect("/../a", "/a"),
      Redirect("/a/./b", "/a/b"),
      Redirect("/a/../b", "/b"),
      Redirect("/a/b/..", "/a/"),
      Redirect("/a/b/../", "/a/"),
      Redirect("/a/%2e", "/a/"),
      Redirect("/a/%2E%2E/b", "/b"),
      Redirect("/.%2e/a", "/a"),

      // The query is kept as it came, and an empty one dropped.
      Redirect("/a/../b?x=1", "/b?x=1"),
      Redirect("/a/../b?", "/b"),
      Redirect("/a/../b?x=%2F&y", "/b?x=%2F&y"),
      // What the path decodes to is encoded again, so it cannot break the Location field.
      Redirect("/a/../b%20c", "/b%20c"),
      Redirect("/a/../%0d%0aSet-Cookie:x", "/%0D%0ASet-Cookie:x"),

      // A fragment is no part of a request target (RFC 9112 section 3.2; RFC 9110 section 7.1).
      {"/check#x", Request("GET", "/check#x"), {400}, false},
      {"/a/../b?x#y", Request("GET", "/a/../b?x#y"), {400}, false},
  });
}

}  // namespace
}  // namespace tests::e2e
