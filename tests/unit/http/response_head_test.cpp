#include "platform/http/wire/response_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::string_view_literals;

// A response head as it went out: the status line, and its field lines in sorted order, with
// every Date value replaced by "-" (it changes by the second).
struct Head {
  std::string status_line;
  std::vector<std::string> fields;
};

// Cuts the text at each CRLF: the first piece is the status line, the others are fields up to the
// empty line. Bytes after that empty line are ignored, so a whole response may be passed as well
// as a head alone. Each line must end with CRLF, since the next one is looked for two bytes past
// the end of the last.
Head Parse(std::string_view head) {
  Head h;
  auto eol = head.find("\r\n");
  h.status_line = head.substr(0, eol);
  for (auto at = eol + 2; at < head.size();) {
    eol = head.find("\r\n", at);
    std::string line(head.substr(at, eol - at));
    if (line.empty()) break;
    if (line.starts_with("Date: ")) line = "Date: -";
    h.fields.push_back(line);
    at = eol + 2;
  }
  // Cases list their fields in this byte order, so an expected list written in another order fails
  // even if the same fields were sent.
  std::sort(h.fields.begin(), h.fields.end());
  return h;
}

// An empty response drawing on `memory`, as a request's state holds one.
ResponseWriter::Message MessageIn(std::pmr::memory_resource& memory) {
  return ResponseWriter::Message(std::piecewise_construct, std::make_tuple(Allocator(&memory)),
                                 std::make_tuple(Allocator(&memory)));
}

struct Case {
  std::string_view name;
  std::function<void(ResponseWriter&)> handler;
  Framing framing;
  std::string_view status_line;
  std::vector<std::string> fields;  // sorted
  std::string_view body;            // what goes after the head
};

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// The values are, in order: whether the request is HEAD, whether the connection stays open, the
// request's version with 11 for HTTP/1.1, and the Date value.
constexpr Framing kGet{false, true, 11, kDate};
constexpr Framing kHead{true, true, 11, kDate};
// 31 bytes long, which is the Content-Length the cases expect, and it starts with a signature that
// sniffing takes for HTML.
constexpr std::string_view kPage = "<!DOCTYPE html><title>x</title>";

// RFC 9110 sections 6.6.1 (Date), 8.3 (Content-Type), 8.6 (Content-Length), 9.3.2 (HEAD),
// 15 (status); RFC 9112 sections 6.1 (Transfer-Encoding) and 9.3 (persistence).
TEST(WriteHead, FramesTheResponseAsTheServerMust) {
  const std::string kAtLimit(kJoinedBodyLimit, 'a');
  const std::string kPastLimit(kJoinedBodyLimit + 1, 'a');
  // Pieces that fit the string's own room, then outgrow it, then the room a first write takes.
  const std::string kLongPiece(2000, 'b');
  const std::string kInPieces = "a" + kLongPiece + "c";
  const Case cases[] = {
      {"the server's own fields replace the handler's",
       [](ResponseWriter& w) {
         w.Header().set(bhttp::field::date, "Thu, 01 Jan 1970 00:00:00 GMT");
         w.Header().set(bhttp::field::content_length, "99");
         w.Header().set(bhttp::field::connection, "close");
         w.Header().set(bhttp::field::transfer_encoding, "chunked");
         w.Header().set("X-Kept", "1");
         w.Write("hello");
       },
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 5", "Content-Type: text/plain; charset=utf-8", "Date: -", "X-Kept: 1"},
       "hello"},
      {"a handler's Content-Type stops sniffing",
       [](ResponseWriter& w) {
         w.Header().set(bhttp::field::content_type, "application/json");
         w.Write(kPage);
       },
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 31", "Content-Type: application/json", "Date: -"},
       kPage},
      {"a body without a type is sniffed",
       [](ResponseWriter& w) { w.Write(kPage); },
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 31", "Content-Type: text/html; charset=utf-8", "Date: -"},
       kPage},
      {"an empty body has a length and no type",
       [](ResponseWriter&) {},
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 0", "Date: -"},
       ""},
      // RFC 9110 section 9.3.2: HEAD gets the fields GET would get, and no body.
      {"HEAD keeps the type and length of the body it does not send",
       [](ResponseWriter& w) { w.Write(kPage); },
       kHead,
       "HTTP/1.1 200 OK",
       {"Content-Length: 31", "Content-Type: text/html; charset=utf-8", "Date: -"},
       ""},
      // A handler that writes nothing to HEAD says nothing of the length GET would have.
      {"HEAD with nothing written has no length",
       [](ResponseWriter&) {},
       kHead,
       "HTTP/1.1 200 OK",
       {"Date: -"},
       ""},
      {"a connection that ends says close",
       [](ResponseWriter&) {},
       {false, false, 11, kDate},
       "HTTP/1.1 200 OK",
       {"Connection: close", "Content-Length: 0", "Date: -"},
       ""},
      // The status line is HTTP/1.1 whatever the request's version (RFC 9110 section 2.5).
      {"HTTP/1.0 kept open is told keep-alive",
       [](ResponseWriter&) {},
       {false, true, 10, kDate},
       "HTTP/1.1 200 OK",
       {"Connection: keep-alive", "Content-Length: 0", "Date: -"},
       ""},
      {"HTTP/1.0 closed is told close",
       [](ResponseWriter&) {},
       {false, false, 10, kDate},
       "HTTP/1.1 200 OK",
       {"Connection: close", "Content-Length: 0", "Date: -"},
       ""},
      {"only the first status counts",
       [](ResponseWriter& w) {
         w.WriteHeader(bhttp::status::not_found);
         w.WriteHeader(bhttp::status::internal_server_error);
       },
       kGet,
       "HTTP/1.1 404 Not Found",
       {"Content-Length: 0", "Date: -"},
       ""},
      {"a status after the body does not count",
       [](ResponseWriter& w) {
         w.Write("x");
         w.WriteHeader(bhttp::status::not_found);
       },
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 1", "Content-Type: text/plain; charset=utf-8", "Date: -"},
       "x"},
      {"a body written in pieces is sent as written",
       [&](ResponseWriter& w) {
         w.Write("");
         w.Write("a");
         w.Write(kLongPiece);
         w.Write("");
         w.Write("c");
       },
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 2002", "Content-Type: text/plain; charset=utf-8", "Date: -"},
       kInPieces},
      {"a body at the limit joins the head",
       [&](ResponseWriter& w) { w.Write(kAtLimit); },
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 4096", "Content-Type: text/plain; charset=utf-8", "Date: -"},
       kAtLimit},
      {"a body past the limit goes after the head",
       [&](ResponseWriter& w) { w.Write(kPastLimit); },
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 4097", "Content-Type: text/plain; charset=utf-8", "Date: -"},
       kPastLimit},
      // RFC 9110 sections 6.4.1, 8.6, 15.3.5, 15.4.5: these end with their head, so a body
      // written for them would be read as the next answer on a kept connection.
      {"a 204 sends neither a length nor its body",
       [](ResponseWriter& w) {
         w.WriteHeader(bhttp::status::no_content);
         w.Write(kPage);
       },
       kGet,
       "HTTP/1.1 204 No Content",
       {"Date: -"},
       ""},
      {"a 304 sends neither a length nor its body",
       [&](ResponseWriter& w) {
         w.WriteHeader(bhttp::status::not_modified);
         w.Write(kPastLimit);
       },
       kGet,
       "HTTP/1.1 304 Not Modified",
       {"Date: -"},
       ""},
      {"a 304 keeps the handler's type",
       [](ResponseWriter& w) {
         w.Header().set(bhttp::field::content_type, "text/html");
         w.WriteHeader(bhttp::status::not_modified);
       },
       kGet,
       "HTTP/1.1 304 Not Modified",
       {"Content-Type: text/html", "Date: -"},
       ""},
      {"an empty 204 to HEAD",
       [](ResponseWriter& w) { w.WriteHeader(bhttp::status::no_content); },
       kHead,
       "HTTP/1.1 204 No Content",
       {"Date: -"},
       ""},
      {"a 205 has a length",
       [](ResponseWriter& w) { w.WriteHeader(bhttp::status::reset_content); },
       kGet,
       "HTTP/1.1 205 Reset Content",
       {"Content-Length: 0", "Date: -"},
       ""},
      {"field values may hold obs-text, tabs and spaces",
       [](ResponseWriter& w) { w.Header().set("X-Text", "caf\xc3\xa9\t a"); },
       kGet,
       "HTTP/1.1 200 OK",
       {"Content-Length: 0", "Date: -", "X-Text: caf\xc3\xa9\t a"},
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::pmr::monotonic_buffer_resource memory;
    ResponseWriter::Message res = MessageIn(memory);
    res.result(bhttp::status::ok);
    ResponseWriter w(res);
    k.handler(w);
    const auto written = WriteHead(res, k.framing, &memory);
    ASSERT_TRUE(written);
    const std::string_view out = written->head;
    const std::string_view rest = written->rest;
    const std::size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    const Head h = Parse(out.substr(0, end + 4));
    EXPECT_EQ(h.status_line, k.status_line);
    EXPECT_EQ(h.fields, k.fields) << out;
    // A small body follows the head in one buffer, a larger one is left to send after it.
    const std::string_view joined = out.substr(end + 4);
    EXPECT_EQ(std::string(joined) + std::string(rest), k.body);
    EXPECT_TRUE(joined.empty() || rest.empty());
    EXPECT_EQ(rest.size(), k.body.size() > kJoinedBodyLimit ? k.body.size() : 0);
  }
}

// A field the handler set that would end its line or the head early, or that is no field at all,
// must not reach the wire (RFC 9110 section 5.5).
TEST(WriteHead, RefusesAFieldThatCannotBeSent) {
  struct Unsendable {
    std::string_view name;
    std::string value;
    bool name_is_token;
  } cases[] = {
      {"X-Split", "a\r\nSet-Cookie: b", true},
      {"X-Lf", "a\nb", true},
      {"X-Cr", "a\rb", true},
      {"X-Nul", std::string("a\0b", 3), true},
      {"X-Control", "a\x01", true},
      {"X-Del", "a\x7f", true},
      {"Location", "/a\r\n\r\n<html>", true},
      {"X Space", "a", false},
      {"X:Colon", "a", false},
      {"X-Split\r\nSet-Cookie", "a", false},
      {"", "a", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + ": " + k.value);
    std::pmr::monotonic_buffer_resource memory;
    ResponseWriter::Message res = MessageIn(memory);
    res.result(bhttp::status::ok);
    res.set(k.name, k.value);
    const auto written = WriteHead(res, kGet, &memory);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().name_is_token, k.name_is_token);
    // The log names a field only by a name that is a token.
    const std::string said = Describe(written.error());
    EXPECT_EQ(said.find('\r'), std::string::npos);
    EXPECT_EQ(said.find('\n'), std::string::npos);
  }
}

// An interim status would leave the client reading the next answer as this request's.
TEST(WriteHead, RefusesAStatusThatIsNotFinal) {
  for (const unsigned code : {100u, 101u, 102u, 199u}) {
    SCOPED_TRACE(code);
    std::pmr::monotonic_buffer_resource memory;
    ResponseWriter::Message res = MessageIn(memory);
    res.result(code);
    const auto written = WriteHead(res, kGet, &memory);
    ASSERT_FALSE(written);
    EXPECT_EQ(Describe(written.error()),
              "the handler's status " + std::to_string(code) + " is not final");
  }
}

// The bytes of a whole head, in their order: the handler's fields, then the server's, with a
// date of the usual length or a longer one, and a sniffed type shorter than most.
TEST(WriteHead, WritesTheServerFieldsAfterTheHandlers) {
  for (const std::string_view date : {kDate, "Sat, 01 Jan 10000 00:00:00 GMT"sv}) {
    SCOPED_TRACE(date);
    std::pmr::monotonic_buffer_resource memory;
    ResponseWriter::Message res = MessageIn(memory);
    res.result(bhttp::status::ok);
    ResponseWriter w(res);
    w.Header().set("X-Kept", "1");
    w.Write("GIF89a");
    const auto written = WriteHead(res, {false, true, 11, date}, &memory);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->head, "HTTP/1.1 200 OK\r\nX-Kept: 1\r\nDate: " + std::string(date) +
                                 "\r\nContent-Type: image/gif\r\nContent-Length: 6\r\n\r\nGIF89a");
  }
}

// A length is written in decimal whatever its count of digits. HEAD gets the length of a body
// it is not sent, so no body needs copying.
TEST(WriteHead, WritesEachLengthInDecimal) {
  for (const std::size_t n :
       {9U, 10U, 99U, 100U, 999U, 1000U, 9999U, 10000U, 99999U, 100000U, 999999U, 1000000U}) {
    SCOPED_TRACE(n);
    std::pmr::monotonic_buffer_resource memory;
    ResponseWriter::Message res = MessageIn(memory);
    res.result(bhttp::status::ok);
    res.body().assign(n, 'a');
    const auto written = WriteHead(res, kHead, &memory);
    ASSERT_TRUE(written);
    EXPECT_EQ(Parse(written->head).fields,
              (std::vector<std::string>{"Content-Length: " + std::to_string(n),
                                        "Content-Type: text/plain; charset=utf-8", "Date: -"}));
  }
}

// Status lines come from a table made once: its first and last codes, ones between, and codes
// outside it.
TEST(WriteHead, WritesTheStatusLineOfEachStatus) {
  const std::pair<bhttp::status, std::string_view> cases[] = {
      {bhttp::status::ok, "HTTP/1.1 200 OK"},
      {bhttp::status::temporary_redirect, "HTTP/1.1 307 Temporary Redirect"},
      {bhttp::status::not_found, "HTTP/1.1 404 Not Found"},
      {bhttp::status::network_connect_timeout_error, "HTTP/1.1 599 Network Connect Timeout Error"},
      // A code with no name keeps its number, with an empty reason.
      {static_cast<bhttp::status>(299), "HTTP/1.1 299 "},
      {static_cast<bhttp::status>(600), "HTTP/1.1 600 "},
  };
  for (const auto& [status, line] : cases) {
    SCOPED_TRACE(line);
    std::pmr::monotonic_buffer_resource memory;
    ResponseWriter::Message res = MessageIn(memory);
    res.result(status);
    const auto written = WriteHead(res, kGet, &memory);
    ASSERT_TRUE(written);
    EXPECT_EQ(Parse(written->head).status_line, line);
  }
}

// A refusal of HEAD says what a GET would get, and sends none of it: a client that pipelined
// behind the HEAD would read the text as the next answer.
TEST(WriteRefusal, SaysWhatItRefusesAndClosesWithNoContentForHead) {
  constexpr std::string_view kText = "431 Request Header Fields Too Large\n";
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "HEAD" : "GET");
    std::pmr::string out;
    WriteRefusal(bhttp::status::request_header_fields_too_large, head, kDate, out);
    const auto end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    const Head h = Parse(out.substr(0, end + 4));
    EXPECT_EQ(h.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(h.fields, (std::vector<std::string>{
                            "Connection: close", "Content-Length: " + std::to_string(kText.size()),
                            "Content-Type: text/plain; charset=utf-8", "Date: -"}));
    EXPECT_EQ(std::string_view(out).substr(end + 4), head ? "" : kText);
  }
}

}  // namespace
}  // namespace platform::http
