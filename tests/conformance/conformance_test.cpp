// The conformance table against the server with the program's routes, in this process, over
// real loopback TCP: each group of rows sent whole, a byte per segment, and in two writes at
// each point where TCP is likely to split a request. The answers must not depend on it.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/string.hpp>

#include "internal/app/app.hpp"
#include "platform/http/server.hpp"
#include "tests/conformance/cases.hpp"
#include "tests/e2e/http_client.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::conformance {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using e2e::Clock;
using e2e::Connection;
using e2e::Deadline;
using e2e::Response;

// The port of a server on a free port, serving on threads of its own until the process ends:
// Serve returns only when accepting fails, so the server is never destroyed.
unsigned short ServerPort() {
  static const unsigned short port = [] {
    auto srv = platform::http::Server::Listen(0, app::New());
    if (!srv) {
      ADD_FAILURE() << srv.error().message;
      return static_cast<unsigned short>(0);
    }
    auto* s = new platform::http::Server(std::move(*srv));
    std::thread([s] { (void)s->Serve(); }).detach();
    return s->Port();
  }();
  return port;
}

enum class Delivery { kWhole, kByteByByte, kSplit };
constexpr std::string_view kDeliveryNames[] = {"Whole", "ByteByByte", "Split"};

void PrintTo(Delivery d, std::ostream* os) { *os << kDeliveryNames[static_cast<int>(d)]; }

// Sends `bytes` one per segment. Past a few KiB only the first and last KiBs go so, which is
// where a head's reader changes state; the middle goes whole.
platform::Result<void> SendByteByByte(Connection& c, std::string_view bytes) {
  constexpr std::size_t kEdge = 4 * 1024;
  for (std::size_t i = 0; i < bytes.size();) {
    const bool middle = i >= kEdge && bytes.size() - i > kEdge;
    const std::size_t n = middle ? bytes.size() - kEdge - i : 1;
    if (auto sent = c.Send(bytes.substr(i, n)); !sent) return sent;
    i += n;
  }
  return {};
}

// `bytes` on one line, with the line ends and control bytes spelled out; the last 60 only.
std::string Escaped(std::string_view bytes) {
  constexpr std::size_t kShown = 60;
  std::string out = bytes.size() > kShown ? "..." : "";
  for (const char c : bytes.substr(bytes.size() - std::min(bytes.size(), kShown))) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (const auto u = static_cast<unsigned char>(c); u < 0x20 || u == 0x7f) {
      constexpr std::string_view kHex = "0123456789abcdef";
      out.append("\\x").append(1, kHex[u >> 4]).append(1, kHex[u & 0xfu]);
    } else {
      out += c;
    }
  }
  return out;
}

// The statuses of what the server sent after the expected answers, for a failure message.
std::string Leftover(Connection& c, Clock::time_point by) {
  std::string out = "then:";
  for (;;) {
    auto r = c.Read(false, by);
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

// Checks the answers on `c`, to which `k.request` has been sent; waits that only a server that
// answers too little or keeps the connection runs into end by `by`.
void Check(const Case& k, Connection& c, Clock::time_point by) {
  std::optional<Response> last;
  for (std::size_t i = 0; i < k.statuses.size(); ++i) {
    auto r = c.Read(false, by);
    ASSERT_TRUE(r) << "answer " << i + 1 << " of " << k.statuses.size() << ": "
                   << r.error().message;
    EXPECT_EQ(r->result_int(), k.statuses[i]) << "answer " << i + 1;
    if (r->result_int() >= 400) ExpectRefusal(*r);
    last = std::move(*r);
  }
  // An answer with the wrong status would only fail these too.
  if (last && last->result_int() == k.statuses.back()) {
    if (k.served == kFile) e2e::ExpectEmptyFile(*last);
    if (k.served == kPage) e2e::ExpectSharePage(*last);
    if (k.location) {
      EXPECT_EQ((*last)[http::field::location], *k.location);
    } else {
      EXPECT_EQ(last->count(http::field::location), 0u) << (*last)[http::field::location];
    }
  }

  if (k.stays_open) {
    if (last && IsHttp10(k.request)) {
      EXPECT_TRUE(boost::beast::iequals((*last)[http::field::connection], "keep-alive"))
          << "Connection: " << (*last)[http::field::connection];
    }
    auto r = c.RoundTrip(kFollowUp, false, Deadline(3s));
    ASSERT_TRUE(r) << "the connection did not stay open: " << r.error().message;
    e2e::ExpectEmptyFile(*r);
    return;
  }
  // RFC 9112 section 9.6: the last answer before the close says so.
  if (last) {
    EXPECT_TRUE(boost::beast::iequals((*last)[http::field::connection], "close"))
        << "Connection: " << (*last)[http::field::connection];
  }
  EXPECT_TRUE(c.ClosedByPeer(by)) << "the connection stayed open; " << Leftover(c, by);
}

platform::Result<Connection> Open() {
  auto c = Connection::Open("127.0.0.1", Deadline(), ServerPort());
  if (c) c->NoDelay();
  return c;
}

// The server may answer and close before it has read all of a request it refuses, so a failed
// send does not decide a case; the answers do.
void CheckOnOneConnection(const Case& k, Delivery d) {
  auto c = Open();
  ASSERT_TRUE(c) << c.error().message;
  (void)(d == Delivery::kByteByByte ? SendByteByByte(*c, k.request) : c->Send(k.request));
  Check(k, *c, Deadline(5s));
}

// Every split of the row at once, one connection each, so that one pause serves them all.
void CheckSplit(const Case& k) {
  const std::string_view request = k.request;
  const auto at = SplitPoints(request);
  std::vector<Connection> cs;
  for (std::size_t i : at) {
    auto c = Open();
    ASSERT_TRUE(c) << c.error().message;
    (void)c->Send(request.substr(0, i));
    cs.push_back(std::move(*c));
  }
  // Long enough for the server to read the first part apart from the second.
  std::this_thread::sleep_for(20ms);
  for (std::size_t j = 0; j < at.size(); ++j) (void)cs[j].Send(request.substr(at[j]));
  const auto by = Deadline(5s);
  for (std::size_t j = 0; j < at.size(); ++j) {
    SCOPED_TRACE("split after \"" + Escaped(request.substr(0, at[j])) + "\"");
    Check(k, cs[j], by);
  }
}

class ConformanceTest : public ::testing::TestWithParam<std::tuple<std::size_t, Delivery>> {};

TEST_P(ConformanceTest, AnswersAsTheTableSays) {
  ASSERT_NE(ServerPort(), 0) << "the server did not listen";
  const auto [group, delivery] = GetParam();
  for (const Case& k : Groups()[group].cases) {
    SCOPED_TRACE(k.name);
    if (delivery == Delivery::kSplit) {
      CheckSplit(k);
    } else {
      CheckOnOneConnection(k, delivery);
    }
  }
}

std::string Name(const ::testing::TestParamInfo<ConformanceTest::ParamType>& info) {
  const auto [group, delivery] = info.param;
  return std::string(Groups()[group].name) + "_" +
         std::string(kDeliveryNames[static_cast<int>(delivery)]);
}

INSTANTIATE_TEST_SUITE_P(Table, ConformanceTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, Groups().size()),
                                            ::testing::Values(Delivery::kWhole,
                                                              Delivery::kByteByByte,
                                                              Delivery::kSplit)),
                         Name);

}  // namespace
}  // namespace tests::conformance
