// Faults a connection must survive: a handler's answer that cannot go out as written, and faults
// that only a particular timing or cut of the input shows.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "platform/http/loop/connection.hpp"
#include "platform/http/wire/head_scanner.hpp"
#include "tests/support/test_stream_readiness.hpp"
#include "tests/unit/http/mask_dates.hpp"

namespace platform::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;
using tests::MaskDates;

const Handler kEmpty = [](ResponseWriter&, const Request&) {};

// Serves `parts` written one after another, each once the server has read all before it.
std::string ServeInParts(const std::vector<std::string>& parts, const Handler& h = kEmpty) {
  net::io_context ioc;
  boost::beast::test::stream server(ioc);
  boost::beast::test::stream client(ioc);
  server.connect(client);
  ServeConnection(std::move(server), h);
  for (const auto& part : parts) {
    // Fails once the server has closed: the rest is then never read, as over TCP.
    boost::system::error_code ec;
    net::write(client, net::buffer(part), ec);
    ioc.poll();
  }
  client.close();
  ioc.run();
  return client.str();
}

// A connection served by a handler over a loopback socket, on a loop run by a thread of its
// own, and the client's end of that socket.
struct SocketConnection {
  explicit SocketConnection(const Handler& h) {
    client.connect(acceptor.local_endpoint());
    boost::system::error_code ec;
    ServeConnection(ServerSocket::Accept(acceptor, ioc, ec), h);
    loop = std::thread([this] { ioc.run(); });
  }
  ~SocketConnection() {
    if (loop.joinable()) loop.join();
  }

  net::io_context ioc;
  tcp::acceptor acceptor{ioc, {net::ip::make_address("127.0.0.1"), 0}};
  net::io_context client_ioc;
  tcp::socket client{client_ioc};
  std::thread loop;
};

// A body written for an answer that ends with its head would be read as the next answer.
TEST(ConnectionFaults, AnAnswerWithoutContentSendsNoneOfTheBodyWrittenForIt) {
  const Handler h = [](ResponseWriter& w, const Request& r) {
    if (r.path == "/empty") w.WriteHeader(bhttp::status::no_content);
    w.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  };
  const std::string out = MaskDates(ServeInParts(
      {
          "GET /empty HTTP/1.1\r\nHost: a\r\n\r\n"
          "GET /empty HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      },
      h));
  EXPECT_EQ(out,
            "HTTP/1.1 204 No Content\r\nDate: -\r\n\r\n"
            "HTTP/1.1 204 No Content\r\nDate: -\r\nConnection: close\r\n\r\n");
}

// What a handler writes that cannot go out as written turns the answer into a 500 that closes
// the connection, and the fault is logged: a field value with a line end would write fields or a
// response of its own, and an interim status would have the next answer read as this one's.
TEST(ConnectionFaults, AnAnswerThatCannotBeSentTurnsIntoA500) {
  struct Case {
    const char* name;
    Handler h;
    std::string_view said;
  } cases[] = {
      {"a field that cannot be sent",
       [](ResponseWriter& w, const Request&) {
         w.Header().set(bhttp::field::location, "/\r\nSet-Cookie: x=1");
         w.WriteHeader(bhttp::status::found);
       },
       "http: fault serving in-memory peer: the handler's header field \"Location\" has a "
       "value that cannot be sent\n"},
      {"an interim status",
       [](ResponseWriter& w, const Request&) { w.WriteHeader(bhttp::status::continue_); },
       "http: fault serving in-memory peer: the handler's status 100 is not final\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const std::string out =
        ServeInParts({"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"}, c.h);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << out;
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Set-Cookie"), std::string::npos) << out;
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << "answered after the 500: " << out;
    EXPECT_EQ(said, c.said);
  }
}

// An answer to HEAD has no content, a refusal's included: a client that pipelined behind the
// HEAD would read the text as the next answer. Nothing is answered after the refusal.
TEST(ConnectionFaults, ARefusalOfHeadCarriesNoContent) {
  const std::string long_target = "/" + std::string(kHeadLimit, 'a');
  const std::string long_field = "X: " + std::string(kHeadLimit, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string_view status_line;
  } cases[] = {
      {"no Host", "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two Host fields", "HEAD / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a target over the limit", "HEAD " + long_target + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"a head over the limit", "HEAD / HTTP/1.1\r\nHost: a\r\n" + long_field + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a coding not implemented",
       "HEAD / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"an https target", "HEAD https://a/ HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = c.request + "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string out = ServeInParts({in});
    EXPECT_TRUE(out.starts_with(c.status_line)) << out.substr(0, 100);
    EXPECT_EQ(out.find("\r\n\r\n") + 4, out.size()) << "content after the head: " << out;
    if (in.size() > 300) continue;
    std::vector<std::string> bytes;
    for (char b : in) bytes.emplace_back(1, b);
    EXPECT_EQ(MaskDates(ServeInParts(bytes)), MaskDates(out)) << "a byte at a time";
  }
}

// Beast 1.81 aborts a debug build (an assertion in parse_chunk_header) when a last chunk that it
// asked more bytes for comes back with only one more.
TEST(ConnectionFaults, ALastChunkCutAfterItsLineEndsTheBodyAsAWholeOneDoes) {
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string whole = ServeInParts({head + "0\r\n\r\n"});
  ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
  for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{
           {head + "0\r\n", "\r", "\n"},
           {head + "0\r\n", "\r\n"},
           {head + "0\r\n\r", "\n"},
           {head, "0", "\r", "\n", "\r", "\n"},
           {head + "5\r\nhello\r\n0\r\n", "\r", "\n"},
       }) {
    EXPECT_EQ(ServeInParts(parts).substr(0, 17), whole.substr(0, 17));
  }
}

// A chunk line is bounded as a head is; one that outgrows it is refused rather than waited on
// for ever.
TEST(ConnectionFaults, AChunkLineOverTheHeadLimitIsRefused) {
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string answer = ServeInParts({head + "5;x=" + std::string(kHeadLimit, 'a')});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << answer.substr(0, 100);
}

// A close that the server begins must not destroy what it has answered: closing with the
// client's bytes unread resets the connection, and the reset drops every answer not yet
// delivered. So the server half-closes and reads on, dropping what it reads, until the client
// closes: the client reads every answer and then the end, and what it still sends is taken.
TEST(ConnectionFaults, AClosingConnectionReadsOnUntilTheClientCloses) {
  const Handler fails_on_boom = [](ResponseWriter& w, const Request& r) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    w.Write("ok");
  };
  const std::string ok =
      "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 2\r\n";
  const std::string closing = ok + "Connection: close\r\n\r\nok";
  struct Case {
    const char* name;
    std::string request;  // after one answered first
    std::string answers;  // to both, Dates masked; a refusal's text left out
  } cases[] = {
      {"asked to close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       ok + "\r\nok" + closing},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", ok + "\r\nok" + closing},
      {"refused", "GET / HTTP/1.1\r\n\r\n", ok + "\r\nokHTTP/1.1 400 Bad Request\r\n"},
      {"its handler failed", "GET /boom HTTP/1.1\r\nHost: a\r\n\r\n", ok + "\r\nok"},
  };
  // Sent before the client saw the close, as a pipelining client does: more than the server
  // reads at once.
  const std::string behind(64 * 1024, 'x');
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStderr();
    SocketConnection c(fails_on_boom);
    net::write(c.client, net::buffer("GET / HTTP/1.1\r\nHost: a\r\n\r\n" + k.request + behind));
    std::string got;
    boost::system::error_code read;
    net::read(c.client, net::dynamic_buffer(got), read);
    EXPECT_EQ(read, net::error::eof) << "not the end but " << read.message();
    EXPECT_EQ(MaskDates(got).substr(0, k.answers.size()), k.answers);
    boost::system::error_code sent;
    net::write(c.client, net::buffer(behind), sent);
    EXPECT_FALSE(sent) << "the server closed with the client still sending: " << sent.message();
    c.client.close();
    c.loop.join();
    (void)testing::internal::GetCapturedStderr();
  }
}

// The close's drain is bounded in time: a client that reads its answer and then neither sends
// nor closes does not hold the connection.
TEST(ConnectionFaults, AClosingConnectionWhoseClientNeverClosesEnds) {
  SocketConnection c(kEmpty);
  net::write(c.client, net::buffer(std::string_view("GET / HTTP/1.1\r\nHost: a\r\n"
                                                    "Connection: close\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  net::read(c.client, net::dynamic_buffer(answer), ec);  // up to the half-close
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // The loop's run ends once the connection has: it is left with nothing to do.
  c.loop.join();
}

// The refusal's drain waits for the client or a deadline, whichever comes first. When both come
// in one turn of the loop, the client's close ends the connection first, and the deadline's
// handler, already queued, must not reach the stream that is gone (AddressSanitizer tells).
TEST(ConnectionFaults, ADrainDeadlineThatFiresAsTheClientLeavesTouchesNothingFreed) {
  SocketConnection c(kEmpty);
  auto& client = c.client;
  net::write(client, net::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));  // no Host
  std::string answer;
  boost::system::error_code ec;
  net::read(client, net::dynamic_buffer(answer), ec);  // up to the half-close
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;

  // Stall the loop past the deadline while the client leaves.
  net::post(c.ioc, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.close();
  c.loop.join();
}

// An answer goes out in one buffer when its body is small and in two after that; a socket may
// take either in parts, the rest once the client reads. Every answer must arrive whole and in
// order however it was cut.
TEST(ConnectionFaults, AnswersThatTheSocketTakesInPartsArriveWhole) {
  // The body of "/N" is N bytes of a pattern that shows a byte lost, doubled or moved.
  const auto body_of = [](std::size_t n) {
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
  };
  const Handler sized = [&](ResponseWriter& w, const Request& r) {
    w.Write(body_of(std::stoul(std::string(r.path.substr(1)))));
  };
  SocketConnection c(sized);
  auto& client = c.client;
  const std::vector<std::size_t> sizes = {4096, 4097, 8 * 1024 * 1024, 1};
  std::string requests;
  for (std::size_t n : sizes) {
    requests += "GET /" + std::to_string(n) + " HTTP/1.1\r\nHost: a\r\n";
    requests += n == sizes.back() ? "Connection: close\r\n\r\n" : "\r\n";
  }
  net::write(client, net::buffer(requests));
  // Give the server time to fill the socket with the large answer before anything is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string got;
  boost::system::error_code ec;
  net::read(client, net::dynamic_buffer(got), ec);
  c.loop.join();

  std::size_t at = 0;
  for (std::size_t n : sizes) {
    const std::size_t end = got.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << "no answer for /" << n;
    const std::string head = got.substr(at, end + 4 - at);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(n) + "\r\n"), std::string::npos)
        << head;
    EXPECT_TRUE(got.compare(end + 4, n, body_of(n)) == 0) << "the body of /" << n;
    at = end + 4 + n;
  }
  EXPECT_EQ(at, got.size());
}

}  // namespace
}  // namespace platform::http
