// The routes of the running program: the share page and the file endpoint. The redirects to
// canonical paths are rows of the conformance table.

#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/e2e/http_client.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

namespace http = boost::beast::http;

// Adds nothing to ServerTest. The name alone makes a suite of its own, whose tests share the one
// server that SetUpTestSuite starts, so no test here may stop it.
class RoutesTest : public ServerTest {};

// Whether `date` is an IMF-fixdate (RFC 9110, section 5.6.7), with the right weekday, for a
// moment near now. Writing the parsed time back shows a wrong weekday or a missing zero.
::testing::AssertionResult IsCurrentImfFixdate(const std::string& date) {
  constexpr const char* kFormat = "%a, %d %b %Y %H:%M:%S GMT";
  std::tm tm{};
  // strptime returns the first character it did not read, or null when the text does not fit the
  // format, so the check for the final NUL also refuses text after "GMT".
  const char* end = ::strptime(date.c_str(), kFormat, &tm);
  if (end == nullptr || *end != '\0') {
    return ::testing::AssertionFailure() << "not an IMF-fixdate: \"" << date << "\"";
  }
  // timegm takes the fields as UTC and works from the day, month and year, not from the weekday.
  // gmtime_r then derives the weekday anew: a Tuesday labelled "Mon" comes back as "Tue", and a
  // day written "5" comes back as "05".
  std::time_t t = ::timegm(&tm);
  std::tm back{};
  std::array<char, 64> text{};
  std::strftime(text.data(), text.size(), kFormat, ::gmtime_r(&t, &back));
  if (date != text.data()) {
    return ::testing::AssertionFailure()
           << "\"" << date << "\" should read \"" << text.data() << "\"";
  }
  // The allowance is 600 seconds to either side, so a clock read just before or after the answer
  // makes no difference.
  if (std::fabs(std::difftime(t, std::time(nullptr))) > 600) {
    return ::testing::AssertionFailure() << "\"" << date << "\" is not the current time";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(RoutesTest, ServesTheSharePageAtTheRoot) {
  auto c = Connection::Open("127.0.0.1");
  ASSERT_TRUE(c) << c.error().message;
  auto r = c->RoundTrip(Request("GET", "/"));
  ASSERT_TRUE(r) << r.error().message;
  ExpectSharePage(*r);
  // ExpectSharePage compares with a template whose action was erased wherever it stood. This pins
  // the place: the empty version must leave the title ending in "v".
  EXPECT_NE(r->body().find("<title>Morv v</title>"), std::string::npos);
  // A missing Date field reads as an empty string, which strptime refuses, so its absence fails
  // here too.
  EXPECT_TRUE(IsCurrentImfFixdate(std::string((*r)[http::field::date])));
}

TEST_F(RoutesTest, ServesTheSharePageAtEveryPathButCheck) {
  // Near misses of "/check": a slash or a segment more, another case, a longer word. In "/?check"
  // the word is only in the query, and the path is "/".
  constexpr std::string_view kTargets[] = {
      "/check/", "/check/more", "/x", "/index.html", "/Check", "/checks", "/?check", "/x?q=1",
  };
  for (auto target : kTargets) {
    SCOPED_TRACE(target);
    auto c = Connection::Open("127.0.0.1");
    ASSERT_TRUE(c) << c.error().message;
    auto r = c->RoundTrip(Request("GET", target));
    ASSERT_TRUE(r) << r.error().message;
    ExpectSharePage(*r);
  }
}

TEST_F(RoutesTest, FileEndpointAnswersEveryMethodWithAnEmptyBody) {
  struct Case {
    std::string_view name;
    std::string request;
  };
  // Both POST bodies are the same 11 bytes; the chunked one comes as 5 ("hello") and 6 (" world"),
  // ended by the chunk of size 0. In "/%63heck" the %63 is the letter c.
  const Case cases[] = {
      {"GET", Request("GET", "/check")},
      {"GET with a query", Request("GET", "/check?q=1&r")},
      {"GET of a percent-encoded /check", Request("GET", "/%63heck")},
      {"POST with Content-Length",
       Request("POST", "/check", "Content-Length: 11\r\n") + "hello world"},
      {"POST chunked, with a query",
       Request("POST", "/check?x=y", "Transfer-Encoding: chunked\r\n") +
           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"PUT", Request("PUT", "/check", "Content-Length: 3\r\n") + "abc"},
      {"DELETE", Request("DELETE", "/check")},
      {"PATCH", Request("PATCH", "/check", "Content-Length: 2\r\n") + "{}"},
      {"OPTIONS", Request("OPTIONS", "/check")},
      {"a made-up method", Request("FROBNICATE", "/check?q")},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    auto c = Connection::Open("127.0.0.1");
    ASSERT_TRUE(c) << c.error().message;
    auto r = c->RoundTrip(request);
    ASSERT_TRUE(r) << r.error().message;
    ExpectEmptyFile(*r);
    // With the status 200, this shows that the percent-encoded path is answered in place and not
    // redirected to "/check".
    EXPECT_EQ(r->count(http::field::location), 0u);
  }
}

TEST_F(RoutesTest, HeadGetsTheHeaderWithoutABody) {
  struct Case {
    std::string_view target;
    std::optional<std::string> content_type;
    std::optional<std::string> content_length;
  };
  // Nullopt means that the field must be absent. HEAD of "/check" carries no length, although GET
  // there says "0"; HEAD of "/" gives the length of the page that GET would send.
  const Case cases[] = {
      {"/check", std::nullopt, std::nullopt},
      {"/", "text/html; charset=utf-8", std::to_string(SharePage().size())},
  };
  for (const auto& [target, content_type, content_length] : cases) {
    SCOPED_TRACE(target);
    auto c = Connection::Open("127.0.0.1");
    ASSERT_TRUE(c) << c.error().message;
    // A body byte after the HEAD answer would spoil the parse of the next answer or be left
    // over at the close.
    auto sent =
        c->Send(Request("HEAD", target) + Request("GET", "/check", "Connection: close\r\n"));
    ASSERT_TRUE(sent) << sent.error().message;
    // An answer to HEAD may state the length of a body that it does not carry. Unless the reader
    // knows this, it would take the answer to the GET behind it for the page.
    auto head = c->Read(/*head=*/true);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->result_int(), 200u);
    // Indexing an absent field gives an empty string, so the count is what tells absent from
    // empty.
    auto field = [&](http::field f) -> std::optional<std::string> {
      if (head->count(f) == 0) return std::nullopt;
      return std::string((*head)[f]);
    };
    EXPECT_EQ(field(http::field::content_type), content_type);
    EXPECT_EQ(field(http::field::content_length), content_length);
    auto next = c->Read();
    ASSERT_TRUE(next) << next.error().message;
    ExpectEmptyFile(*next);
    // The GET asked for "Connection: close", so nothing may follow its answer but the end of the
    // connection.
    EXPECT_TRUE(c->ClosedByPeer());
  }
}

}  // namespace
}  // namespace tests::e2e
