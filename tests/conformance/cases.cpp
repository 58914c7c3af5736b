// The server with the program's routes as a strict HTTP/1.1 origin server (RFC 9110, RFC 9112):
// raw requests, the status of each answer, and whether the connection outlives them.
//
// Where the RFCs leave the server a choice, the rows take the strict one and say so: a bare LF
// is not a line terminator (RFC 9112 section 2.2), whitespace around the parts of the request
// line is not collapsed (section 3), obsolete line folding and whitespace before the first field
// line are refused rather than repaired (sections 5.2 and 2.2), NUL in a field value is refused
// rather than replaced (RFC 9110 section 5.5), a Content-Length list of one repeated value is
// taken as that value (RFC 9110 section 8.6), a transfer coding the server does not decode gets
// 501 (RFC 9112 section 6.1), an expectation other than 100-continue is passed over rather than
// answered with 417 (RFC 9110 section 10.1.1), an https target over plain TCP gets 421 (RFC 9110
// section 7.4), and a percent-encoded NUL in the path is refused. Dot segments resolve as RFC 3986
// section 5.2.4 has it (a final one leaves its slash), but on the decoded path: "%2F" counts as a
// "/", so that no ".." survives in the path a handler sees, whatever encoding hid it.

#include "tests/conformance/cases.hpp"

#include <algorithm>
#include <utility>

namespace tests::conformance {
namespace {

using namespace std::string_literals;

constexpr std::size_t kOverHeadLimit = 64 * 1024 + 512;

// An HTTP/1.1 request with a Host field, then `fields` (whole lines, each ended by CRLF), and no
// body.
std::string Request(std::string_view method, std::string_view target,
                    std::string_view fields = "") {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: x\r\n");
  return r.append(fields).append("\r\n");
}

std::string Post(std::string_view fields, std::string_view body) {
  return Request("POST", "/check", fields) + std::string(body);
}

std::string Chunked(std::string_view chunks) {
  return Post("Transfer-Encoding: chunked\r\n", chunks);
}

// A chunked body whose trailer is one field line of `size` bytes, its CRLF included.
std::string Trailer(std::size_t size) {
  return Chunked("5\r\nhello\r\n0\r\nX-Sum: " + std::string(size - 9, 'a') + "\r\n\r\n");
}

// A request for "/check" with `n` field lines, Host among them.
std::string WithFields(int n) {
  std::string fields;
  for (int i = 1; i < n; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  return Request("GET", "/check", fields);
}

// A request of `line` with a Host field and no body.
Case Line(std::string_view name, std::string_view line, std::vector<unsigned> statuses,
          bool stays_open, Served served = kAnything) {
  return {name, std::string(line) + "\r\nHost: x\r\n\r\n", std::move(statuses), stays_open, served};
}

Case Redirect(std::string_view target, std::string_view location) {
  return {target, Request("GET", target), {307}, true, kAnything, location};
}

std::vector<Group> MakeGroups() {
  const std::string good = Request("GET", "/check");
  return {
      {"RequestLine",
       {
           // Methods: a case-sensitive token, served whatever it is (RFC 9110 section 9.1).
           Line("a made-up method", "FROBNICATE /check HTTP/1.1", {200}, true, kFile),
           Line("a lower-case get is a method of its own", "get /check HTTP/1.1", {200}, true,
                kFile),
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
           // RFC 9110 section 4.2.4: userinfo in an http URI is an error, as it is in Host.
           Line("absolute form with userinfo", "GET http://user@x/check HTTP/1.1", {400}, false),
           // RFC 9110 section 7.4: an https resource only over a secured connection; 421 is the
           // answer for a request this server cannot serve as addressed (section 15.5.20).
           Line("absolute form with https over plain TCP", "GET https://x/check HTTP/1.1", {421},
                false),
           // A 2xx would tell the client a tunnel is open (RFC 9110 section 9.3.6); there is none.
           Line("authority form with CONNECT", "CONNECT x:443 HTTP/1.1", {501}, false),  // 3.2.3
           Line("origin form with CONNECT", "CONNECT /check HTTP/1.1", {400}, false),    // 3.2.3
           Line("authority form with GET, numeric host", "GET 127.0.0.1:8080 HTTP/1.1", {400},
                false),  // 3.2.3
                         // Also an absolute URI with the scheme "localhost", which no http server
                         // serves.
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
           // The HTTP/2 connection preface (RFC 9113 section 3.4) reads as a request of
           // version 2.0.
           {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {505}, false},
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
           // An empty line is a CRLF: a stray CR or LF before the request line is no empty line,
           // and a bare LF is no line end here.
           {"a lone LF before the request line", "\n" + Request("GET", "/check"), {400}, false},
           {"a lone CR before the request line", "\r" + Request("GET", "/check"), {400}, false},
           {"a CR LF LF before the request line",
            "\r\n\n" + Request("GET", "/check"),
            {400},
            false},
           // A CR alone ends no line (RFC 9112 section 2.2).
           {"bare CRs ending the lines", "GET / HTTP/1.1\rHost: a\r\r", {400}, false},
           {"a bare CR ending the request line",
            "GET /check HTTP/1.1\rHost: x\r\n\r\n",
            {400},
            false},
       }},

      {"HeaderFields",
       {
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
           {"a non-ASCII byte in a name",
            Request("GET", "/check", "X-\xc3\xa9: v\r\n"),
            {400},
            false},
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

           // RFC 9112 section 2.2 lets a recipient take a bare LF for a line end; this one does
           // not.
           {"a bare LF ending the request line",
            "GET /check HTTP/1.1\nHost: x\r\n\r\n",
            {400},
            false},
           {"a bare LF ending a field line",
            "GET /check HTTP/1.1\r\nHost: x\nX-A: v\r\n\r\n",
            {400},
            false},
           {"a bare LF ending the header section",
            "GET /check HTTP/1.1\r\nHost: x\r\n\n",
            {400},
            false},
           {"bare LFs throughout", "GET /check HTTP/1.1\nHost: x\n\n", {400}, false},
           {"a bare CR ending the header section, then a body byte",
            "GET /check HTTP/1.1\r\nHost: x\r\n\rX",
            {400},
            false},

           // RFC 6585 section 5: the request line and the fields share the 64 KiB limit.
           {"one field over the 64 KiB limit",
            Request("GET", "/check", "X-Big: " + std::string(kOverHeadLimit, 'a') + "\r\n"),
            {431},
            false},
           // Fewer fields than the count limit below, so that the size alone decides.
           {"many fields together over the 64 KiB limit",
            [] {
              std::string fields;
              for (int i = 0; fields.size() < kOverHeadLimit; ++i) {
                fields += "X-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
              }
              return Request("GET", "/check", fields);
            }(),
            {431},
            false},
           // At most 100 field lines whatever their size, since each costs the server memory; more
           // get 431 (RFC 6585 section 5).
           {"100 field lines", WithFields(100), {200}, true, kFile},
           {"101 field lines", WithFields(101), {431}, false},
       }},

      // The smuggling cases: a body whose length two parties could read differently is refused and
      // the connection closed (RFC 9112 sections 6.1 and 6.3), never served.
      {"MessageBodyFraming",
       {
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
           {"a list of different lengths",
            Post("Content-Length: 5, 6\r\n", "hello!"),
            {400},
            false},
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
           {"a length with a parameter", Post("Content-Length: 5;x=1\r\n", "hello"), {400}, false},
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
           {"Transfer-Encoding gzip;q=1, chunked",
            Post("Transfer-Encoding: gzip;q=1, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {501},
            false},
           // Transfer-Encoding = #transfer-coding, each a token with parameters (RFC 9112 section
           // 6.1); one that breaks the grammar frames no body (section 6.3).
           {"Transfer-Encoding chunked x",
            Post("Transfer-Encoding: chunked x\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           {"Transfer-Encoding chunked, @",
            Post("Transfer-Encoding: chunked, @\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           {"Transfer-Encoding chunked \"x\"",
            Post("Transfer-Encoding: chunked \"x\"\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           {"Transfer-Encoding chunked ;",
            Post("Transfer-Encoding: chunked ;\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           {"Transfer-Encoding gzip;q, chunked",
            Post("Transfer-Encoding: gzip;q, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           {"Transfer-Encoding gzip;q=\"1, chunked",
            Post("Transfer-Encoding: gzip;q=\"1, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           // RFC 9112 section 7: chunked has no parameters.
           {"Transfer-Encoding chunked;x=1",
            Post("Transfer-Encoding: chunked;x=1\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           {"Transfer-Encoding chunked;x=\"a b\"",
            Post("Transfer-Encoding: chunked;x=\"a b\"\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           {"Transfer-Encoding chunked;x=1, gzip",
            Post("Transfer-Encoding: chunked;x=1, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {400},
            false},
           // Empty list elements are skipped (RFC 9110 section 5.6.1).
           {"Transfer-Encoding chunked,",
            Post("Transfer-Encoding: chunked,\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {200},
            true,
            kFile},
           {"Transfer-Encoding , chunked",
            Post("Transfer-Encoding: , chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
            {200},
            true,
            kFile},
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
           {"an extension with a name only",
            Chunked("5;ext\r\nhello\r\n0\r\n\r\n"),
            {200},
            true,
            kFile},
           {"extensions with token and quoted values",
            Chunked("5;a=1;b=\"x y\"\r\nhello\r\n0;c\r\n\r\n"),
            {200},
            true,
            kFile},
           // RFC 9112 section 7.1.2: trailer fields are taken and dropped.
           // The last chunk alone, which a reader must take in whatever pieces it comes.
           {"only the last chunk", Chunked("0\r\n\r\n"), {200}, true, kFile},
           {"trailer fields",
            Chunked("5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n"),
            {200},
            true,
            kFile},
           {"a malformed trailer field",
            Chunked("5\r\nhello\r\n0\r\nNo colon\r\n\r\n"),
            {400},
            false},
           // Trailer fields are bounded as a head's fields are, and refused the same way.
           {"a trailer within the head's limit", Trailer(65'500), {200}, true, kFile},
           {"a trailer just over the head's limit", Trailer(66'000), {431}, false},
           {"a trailer that fills the connection's buffer", Trailer(80'000), {431}, false},
           {"a trailer past the connection's buffer", Trailer(90'000), {431}, false},
       }},

      {"ExpectAndPersistence",
       {
           // RFC 9110 section 10.1.1: an interim 100 before reading a body the client waits to
           // send.
           {"100-continue with a body",
            Post("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"),
            {100, 200},
            true,
            kFile},
           {"100-continue with a chunked body",
            Post("Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n",
                 "5\r\nhello\r\n0\r\n\r\n"),
            {100, 200},
            true,
            kFile},
           {"100-continue in capitals",
            Post("Expect: 100-Continue\r\nContent-Length: 5\r\n", "hello"),
            {100, 200},
            true,
            kFile},
           // Expect = #expectation (RFC 9110 section 10.1.1): 100-continue counts wherever it
           // stands in the list, and the expectations this server does not know are passed over.
           {"100-continue among other expectations",
            Post("Expect: foo=\"a, b\";p=1, 100-continue, bar\r\nContent-Length: 5\r\n", "hello"),
            {100, 200},
            true,
            kFile},
           {"an unknown expectation",
            Post("Expect: foo\r\nContent-Length: 5\r\n", "hello"),
            {200},
            true,
            kFile},
           {"100-continue with a value is another expectation",
            Post("Expect: 100-continue=1\r\nContent-Length: 5\r\n", "hello"),
            {200},
            true,
            kFile},
           {"an Expect list with a bad byte",
            Post("Expect: 100-continue, @\r\nContent-Length: 5\r\n", "hello"),
            {400},
            false},
           {"an Expect list of two tokens unseparated",
            Post("Expect: 100-continue x\r\nContent-Length: 5\r\n", "hello"),
            {400},
            false},
           // Parameters follow an expectation's value only.
           {"100-continue with a parameter",
            Post("Expect: 100-continue;a=1\r\nContent-Length: 5\r\n", "hello"),
            {400},
            false},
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
           {"HTTP/1.0 with keep-alive, close",
            "GET /check HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
            {200},
            false,
            kFile},
           {"HTTP/1.0 with keep-alive in a second field",
            "GET /check HTTP/1.0\r\nConnection: x\r\nConnection: Keep-Alive\r\n\r\n",
            {200},
            true,
            kFile},
           // Connection = #connection-option, each a token (RFC 9110 section 7.6.1).
           {"a Connection option that is no token",
            Request("GET", "/check", "Connection: a b\r\n"),
            {400},
            false},
           {"a bad byte after a Connection option",
            Request("GET", "/check", "Connection: close, @\r\n"),
            {400},
            false},
           {"a Connection option with a parameter",
            Request("GET", "/check", "Connection: keep-alive;x=1\r\n"),
            {400},
            false},

           // RFC 9112 section 9.3.2: answers in order. A refused request ends the connection, and
           // what follows it is never served.
           {"good, good, malformed, good",
            good + good + "GET /check HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n" + good,
            {200, 200, 400},
            false},
           // A control byte in the request line is an error before the head ends, so it is refused
           // at once rather than waited on.
           {"good, then a control byte in a request line that has not ended",
            good + "GET /\x01",
            {200, 400},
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
           {"HTTP/1.0, then another request",
            "GET /check HTTP/1.0\r\n\r\n" + good,
            {200},
            false,
            kFile},
       }},

      // The target is a URI reference (RFC 3986) in origin form; the router redirects a path that
      // is
      // not canonical to the one it stands for, with the query kept.
      {"Paths",
       {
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
           Redirect("/./check", "/check"),
           Redirect("/check/.", "/check/"),
           Redirect("/check/..", "/"),
           Redirect("/%2e%2e/check", "/check"),
           // Empty segments go: "//" is one "/".
           Redirect("//check", "/check"),
           Redirect("/x//y/", "/x/y/"),

           // The query is kept as it came, and an empty one dropped.
           Redirect("/a/../b?x=1", "/b?x=1"),
           Redirect("/a/../check?q=1", "/check?q=1"),
           Redirect("/a/../b?", "/b"),
           Redirect("/a/../b?x=%2F&y", "/b?x=%2F&y"),
           // What the path decodes to is encoded again, so it cannot break the Location field.
           Redirect("/a/../b%20c", "/b%20c"),
           Redirect("/a/../%0d%0aSet-Cookie:x", "/%0D%0ASet-Cookie:x"),

           // A fragment is no part of a request target (RFC 9112 section 3.2; RFC 9110
           // section 7.1).
           {"/check#x", Request("GET", "/check#x"), {400}, false},
           {"/a/../b?x#y", Request("GET", "/a/../b?x#y"), {400}, false},
       }},

  };
}

}  // namespace

const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = MakeGroups();
  return groups;
}

bool IsHttp10(std::string_view request) {
  return request.substr(0, request.find("\r\n")).ends_with(" HTTP/1.0");
}

std::vector<std::size_t> SplitPoints(std::string_view request) {
  const std::size_t line_end = std::min(request.find("\r\n"), request.size());
  const std::size_t head_end = std::min(request.find("\r\n\r\n"), request.size());
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < request.size(); ++i) {
    const char c = request[i];
    if ((c == ' ' && i < line_end) || (c == ':' && i < head_end)) at.insert(at.end(), {i, i + 1});
    if (c == '\n') at.insert(at.end(), {i, i + 1});
  }
  if (head_end < request.size()) at.push_back(head_end + 3);
  std::erase_if(at, [&](std::size_t i) { return i == 0 || i >= request.size(); });
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

}  // namespace tests::conformance
