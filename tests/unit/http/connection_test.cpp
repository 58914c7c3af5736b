#include "platform/http/loop/connection.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/app/app.hpp"
#include "tests/conformance/cases.hpp"
#include "tests/support/test_stream_readiness.hpp"
#include "tests/unit/http/mask_dates.hpp"

namespace platform::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tests::MaskDates;
using tests::conformance::Case;
using tests::conformance::Groups;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// How a client's bytes reach the server and the server's reach the client.
struct Delivery {
  // Written one after another, each once the server has taken all before it and waits for more.
  std::vector<std::string_view> parts;
  std::size_t read_size = kAll;   // the most one read of the server takes
  std::size_t write_size = kAll;  // the most one write of the server gives
  beast::test::fail_count* fail = nullptr;
};

// Serves a client that sends `d.parts` and then closes its end, with the program's routes;
// returns all that the server wrote, Dates masked. The server must have answered before the
// close, and end with it.
std::string Serve(const Delivery& d) {
  net::io_context ioc;
  beast::test::stream server =
      d.fail ? beast::test::stream(ioc, *d.fail) : beast::test::stream(ioc);
  beast::test::stream client(ioc);
  server.connect(client);
  server.read_size(d.read_size);
  server.write_size(d.write_size);

  static const Handler h = app::New();
  ServeConnection(std::move(server), h);
  for (auto part : d.parts) {
    ioc.restart();
    ioc.poll();
    // Fails once the server has closed: the rest is then never read, as over TCP.
    boost::system::error_code ec;
    net::write(client, net::buffer(part.data(), part.size()), ec);
  }
  ioc.restart();
  ioc.poll();
  // Every request the input holds is whole: the answers must not wait for the client to close.
  const std::string answered = client.str();
  client.close();
  // The connection is the loop's only work: the run ends when the connection does.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(client.str(), answered) << "answered only once the client closed";
  return MaskDates(client.str());
}

// The statuses of the answers in `out`, none of them to HEAD; a trailing 0 marks bytes that
// are not a whole answer.
std::vector<unsigned> Statuses(std::string_view out) {
  std::vector<unsigned> statuses;
  while (!out.empty()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    boost::system::error_code ec;
    const std::size_t n = p.put(net::buffer(out.data(), out.size()), ec);
    if (ec || !p.is_done()) {
      statuses.push_back(0);
      break;
    }
    out.remove_prefix(n);
    statuses.push_back(p.get().result_int());
  }
  return statuses;
}

// Rows of this size or less are also split in two at every byte.
constexpr std::size_t kSplitEverywhere = 300;

class ConnectionTable : public ::testing::TestWithParam<std::size_t> {};

// However TCP cuts a request up, the server reads the same request: the answers are the
// table's, byte for byte the same whether the input arrives whole, one byte per read, or in two
// reads split anywhere.
TEST_P(ConnectionTable, AnswersTheSameHoweverTheBytesArrive) {
  for (const Case& k : Groups()[GetParam()].cases) {
    SCOPED_TRACE(k.name);
    // A connection that stays open answers a follow-up. One that closes is left without, so
    // that no CRLF of a follow-up ends a line the row leaves open.
    const std::string in =
        k.request + std::string(k.stays_open ? tests::conformance::kFollowUp : "");
    const std::string whole = Serve({{in}});
    std::vector<unsigned> want = k.statuses;
    if (k.stays_open) want.push_back(200);
    EXPECT_EQ(Statuses(whole), want);

    EXPECT_EQ(Serve({{in}, 1}), whole) << "one byte per read";
    if (in.size() > kSplitEverywhere) continue;
    std::string differ;
    for (std::size_t i = 1; i < in.size(); ++i) {
      const std::string_view v = in;
      if (Serve({{v.substr(0, i), v.substr(i)}}) != whole) differ += " " + std::to_string(i);
    }
    EXPECT_EQ(differ, "") << "split after these many bytes, the answers differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionTable, ::testing::Range<std::size_t>(0, Groups().size()),
                         [](const auto& group) { return std::string(Groups()[group.param].name); });

// Pipelined requests that take every phase of the loop: the page, a HEAD, the file, a body
// after 100 (Continue), and a refusal.
constexpr std::string_view kPipeline =
    "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
    "GET /check HTTP/1.1\r\nHost: x\r\n\r\n"
    "POST /check HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"
    "GET / HTTP/1.1\r\n\r\n";

TEST(Connection, WritesTheSameBytesWhateverTheStreamTakesAtOnce) {
  const std::string whole = Serve({{kPipeline}});
  // The page, the HEAD answer with its length and no body, the file, 100, the file, the 400.
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
  EXPECT_TRUE(whole.ends_with("400 Bad Request\n")) << whole;
  for (std::size_t n = 1; n <= 64; ++n) {
    EXPECT_EQ(Serve({{kPipeline}, kAll, n}), whole) << "writes of at most " << n << " bytes";
  }
}

// A stream that fails at its n-th operation ends the connection there: no throw, no hang, no
// leak (under the sanitizers), and what was written up to then is the start of the answers.
TEST(Connection, EndsCleanlyWhenTheStreamFailsAtAnyStep) {
  constexpr std::size_t kReadSize = 16;  // more reads, so more steps to fail at
  const std::string full = Serve({{kPipeline}, kReadSize});
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    ASSERT_LT(n, 1000u) << "the stream never ran out of operations to fail";
    beast::test::fail_count fail(n);
    const std::string out = Serve({{kPipeline}, kReadSize, kAll, &fail});
    if (out == full) break;
    EXPECT_TRUE(full.starts_with(out)) << out;
  }
}

}  // namespace
}  // namespace platform::http
