// How the running program handles connections: persistence, pipelining, bodies it does not read,
// and requests it refuses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/e2e/http_client.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/e2e/unique_fd.hpp"

namespace tests::e2e {
namespace {

namespace http = boost::beast::http;

class ConnectionTest : public ServerTest {};

// `body` as a chunked body in two chunks (RFC 9112, section 7.1).
std::string Chunked(std::string_view body) {
  std::string out;
  for (auto part : {body.substr(0, body.size() / 2), body.substr(body.size() / 2)}) {
    std::ostringstream size;
    size << std::hex << part.size();
    out.append(size.str()).append("\r\n").append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

TEST_F(ConnectionTest, KeepsAnHttp11ConnectionOpenForSeveralRequests) {
  auto c = Connection::Open("127.0.0.1");
  ASSERT_TRUE(c) << c.error().message;
  for (std::string_view target : {"/check", "/", "/x?y=1", "/check"}) {
    SCOPED_TRACE(target);
    auto r = c->RoundTrip(Request("GET", target));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->result_int(), 200u);
    EXPECT_TRUE(r->keep_alive());
  }
}

TEST_F(ConnectionTest, AnswersPipelinedRequestsInOrder) {
  auto c = Connection::Open("127.0.0.1");
  ASSERT_TRUE(c) << c.error().message;
  auto sent = c->Send(Request("GET", "/check") + Request("GET", "/") + Request("GET", "/check"));
  ASSERT_TRUE(sent) << sent.error().message;
  for (bool page : {false, true, false}) {
    SCOPED_TRACE(page ? "/" : "/check");
    auto r = c->Read();
    ASSERT_TRUE(r) << r.error().message;
    if (page) {
      ExpectSharePage(*r);
    } else {
      ExpectEmptyFile(*r);
    }
  }
  auto after = c->RoundTrip(Request("GET", "/check"));
  ASSERT_TRUE(after) << after.error().message;
  ExpectEmptyFile(*after);
}

// Answers that outgrow what the sockets hold are written in parts as the client reads them.
TEST_F(ConnectionTest, AnswersALongPipelineInOrderWhileTheClientFallsBehind) {
  using namespace std::chrono_literals;
  constexpr int kRequests = 20'000;  // about 8 MB of answers
  std::string requests;
  for (int k = 0; k < kRequests; ++k) requests += Request("GET", k % 2 == 0 ? "/" : "/check");
  auto c = Connection::Open("127.0.0.1");
  ASSERT_TRUE(c) << c.error().message;
  // Sending blocks once the server stops reading to wait for room, so it goes on beside the
  // reads, which start late enough for the sockets to fill.
  platform::Result<void> sent;
  std::jthread sender([&] { sent = c->Send(requests, Deadline(20s)); });
  std::this_thread::sleep_for(300ms);
  for (int k = 0; k < kRequests && !HasFailure(); ++k) {
    SCOPED_TRACE(k);
    auto r = c->Read();
    ASSERT_TRUE(r) << r.error().message;
    if (k % 2 == 0) {
      ExpectSharePage(*r);
    } else {
      ExpectEmptyFile(*r);
    }
  }
  sender.join();
  EXPECT_TRUE(sent) << sent.error().message;
}

// A pipelining client may have sent more behind the request that closes before it reads a
// single answer. The server's close must let it read every answer and then the end: closing
// with those bytes unread would reset the connection and drop the answers still on their way.
TEST_F(ConnectionTest, AClientThatReadsLateGetsEveryAnswerBeforeTheClose) {
  using namespace std::chrono_literals;
  constexpr int kRequests = 200;
  std::string requests;
  for (int k = 1; k < kRequests; ++k) requests += Request("GET", "/");
  requests += Request("GET", "/", "Connection: close\r\n");
  while (requests.size() < 64 * 1024 + kRequests * 30) requests += Request("GET", "/check");

  // A small receive buffer, so that most answers wait on the server's side until it reads.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.Valid()) << std::strerror(errno);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  // Sending waits while the server does not read, so it goes on beside the reads.
  int send_error = 0;
  std::jthread sender([&] {
    for (std::string_view rest = requests; !rest.empty();) {
      const auto n = ::send(fd.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0) {
        send_error = errno;
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  std::this_thread::sleep_for(1s);
  std::string got;
  int read_error = 0;
  for (std::array<char, 4096> piece{};;) {
    const auto n = ::recv(fd.Get(), piece.data(), piece.size(), 0);
    if (n <= 0) {
      read_error = n < 0 ? errno : 0;
      break;
    }
    got.append(piece.data(), static_cast<std::size_t>(n));
  }
  sender.join();
  EXPECT_EQ(read_error, 0) << "not the end but " << std::strerror(read_error);
  EXPECT_EQ(send_error, 0) << std::strerror(send_error);

  std::string_view out = got;
  int answers = 0;
  for (; !out.empty(); ++answers) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    boost::system::error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(out.data(), out.size()), ec);
    ASSERT_TRUE(!ec && p.is_done()) << "answer " << answers << " cut short";
    ExpectSharePage(p.get());
    EXPECT_EQ(p.get().keep_alive(), answers + 1 < kRequests) << "answer " << answers;
    out.remove_prefix(n);
  }
  EXPECT_EQ(answers, kRequests);
}

TEST_F(ConnectionTest, DiscardsAnUnreadBodyBeforeTheNextRequest) {
  // A body that is itself a request for the page: served as one, it would answer out of turn.
  const std::string smuggled = Request("GET", "/");
  struct Case {
    std::string_view name;
    std::string request;
    bool page;
  } cases[] = {
      {"Content-Length",
       Request("POST", "/check", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
           smuggled,
       false},
      {"chunked", Request("PUT", "/check", "Transfer-Encoding: chunked\r\n") + Chunked(smuggled),
       false},
      {"16 KiB to the page",
       Request("POST", "/", "Content-Length: 16384\r\n") + std::string(16384, 'x'), true},
  };
  for (const auto& [name, request, page] : cases) {
    SCOPED_TRACE(name);
    auto c = Connection::Open("127.0.0.1");
    ASSERT_TRUE(c) << c.error().message;
    auto sent = c->Send(request + Request("GET", "/check", "Connection: close\r\n"));
    ASSERT_TRUE(sent) << sent.error().message;
    auto first = c->Read();
    ASSERT_TRUE(first) << first.error().message;
    if (page) {
      ExpectSharePage(*first);
    } else {
      ExpectEmptyFile(*first);
    }
    auto second = c->Read();
    ASSERT_TRUE(second) << second.error().message;
    ExpectEmptyFile(*second);
    EXPECT_TRUE(c->ClosedByPeer());
  }
}

TEST_F(ConnectionTest, RejectsMalformedRequests) {
  struct Case {
    std::string_view name;
    std::string_view request;
    bool closes;  // checked only where it is set
  } cases[] = {
      {"a request line that is not one", "GARBAGE\r\n\r\n", true},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", false},
  };
  for (auto [name, request, closes] : cases) {
    SCOPED_TRACE(name);
    auto c = Connection::Open("127.0.0.1");
    ASSERT_TRUE(c) << c.error().message;
    auto r = c->RoundTrip(request);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->result_int(), 400u);
    if (closes) {
      EXPECT_TRUE(c->ClosedByPeer());
    }
  }
}

TEST_F(ConnectionTest, LimitsTheRequestHeadTo64KiB) {
  constexpr std::size_t kOver = 64 * 1024 + 512;
  constexpr std::size_t kUnder = 60 * 1024;
  struct Case {
    std::string_view name;
    std::string request;
    unsigned status;
    std::size_t first_part = 0;  // bytes sent, and given time to be read, before the rest
  } cases[] = {
      {"header section over the limit",
       Request("GET", "/check", "X-Big: " + std::string(kOver, 'a') + "\r\n"), 431},
      {"request target over the limit", Request("GET", "/check?" + std::string(kOver, 'a')), 414},
      // The server's reads then end elsewhere, so that the end of the request line, beyond the
      // limit, may well be among the bytes it holds when the limit is hit.
      {"request target over the limit, in two parts",
       Request("GET", "/check?" + std::string(kOver, 'a')), 414, 1000},
      {"header section under the limit",
       Request("GET", "/check", "X-Big: " + std::string(kUnder, 'a') + "\r\n"), 200},
      {"request target under the limit", Request("GET", "/check?" + std::string(kUnder, 'a')), 200},
  };
  for (const auto& [name, request, status, first_part] : cases) {
    SCOPED_TRACE(name);
    auto c = Connection::Open("127.0.0.1");
    ASSERT_TRUE(c) << c.error().message;
    // The server may answer and close before it has read all of an oversized request, so a
    // failed send does not decide the case; the answer does.
    std::string_view rest = request;
    if (first_part != 0) {
      (void)c->Send(rest.substr(0, first_part));
      rest.remove_prefix(first_part);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)c->Send(rest);
    auto r = c->Read();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->result_int(), status);
  }
}

TEST_F(ConnectionTest, ServesAConnectionWhileAnotherWaitsMidRequest) {
  auto idle = Connection::Open("127.0.0.1");
  ASSERT_TRUE(idle) << idle.error().message;
  std::string request = Request("GET", "/");
  auto sent = idle->Send(std::string_view(request).substr(0, request.size() - 2));
  ASSERT_TRUE(sent) << sent.error().message;

  auto busy = Connection::Open("127.0.0.1");
  ASSERT_TRUE(busy) << busy.error().message;
  auto r = busy->RoundTrip(Request("GET", "/"));
  ASSERT_TRUE(r) << r.error().message;
  ExpectSharePage(*r);

  auto rest = idle->RoundTrip("\r\n");
  ASSERT_TRUE(rest) << rest.error().message;
  ExpectSharePage(*rest);
}

}  // namespace
}  // namespace tests::e2e
