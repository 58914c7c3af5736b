// A failed allocation in a connection, wherever it comes before the answer begins, is a shortage
// of memory: the request is refused with a 503, room is asked for, and the connection closes the
// way that lets the client read the refusal. This binary replaces the global allocation
// functions to fail one on demand.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "platform/http/loop/connection.hpp"
#include "tests/support/test_stream_readiness.hpp"

namespace {

std::atomic<bool> fail_next{false};

void* Allocate(std::size_t n, std::size_t align) {
  if (fail_next.exchange(false)) throw std::bad_alloc();
  const std::size_t size = (n + align - 1) / align * align;
  void* p = align <= alignof(std::max_align_t) ? std::malloc(size == 0 ? 1 : size)
                                               : std::aligned_alloc(align, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return Allocate(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*n*/) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*n*/) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t /*a*/) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t /*a*/) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*n*/, std::align_val_t /*a*/) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*n*/, std::align_val_t /*a*/) noexcept {
  std::free(p);
}

namespace platform::http {
namespace {

namespace net = boost::asio;

// Counts the shortages that connections report.
struct ShortageCount final : MemoryBound {
  bool Passed() override { return false; }
  void RanShort() override { ++times; }
  int times = 0;
};

// A connection over an in-memory stream, on a loop of its own whose shortages are counted.
struct Served {
  explicit Served(const Handler& h) {
    LoopState::Of(ioc.get_executor()).memory_bound = &shortages;
    boost::beast::test::stream server(ioc);
    server.connect(client);
    ServeConnection(std::move(server), h);
  }
  // The client is done sending: the lingering close ends.
  void End() {
    client.close();
    ioc.run();
  }

  net::io_context ioc;
  ShortageCount shortages;
  boost::beast::test::stream client{ioc};
};

TEST(ConnectionEscape, AFailedAllocationBeforeTheAnswerIsAShortageAnsweredWith503) {
  // A handler that fails the allocation after it: the one that writes the answer's head, or
  // one of its own.
  const Handler fails_after = [](ResponseWriter& w, const Request&) {
    // Too large for the request's own memory, so that the head's writing allocates.
    w.Header().set("X-Large", std::string(8 * 1024, 'x'));
    fail_next = true;
  };
  const Handler fails_within = [](ResponseWriter& w, const Request&) {
    fail_next = true;
    w.Header().set("X-Large", std::string(8 * 1024, 'x'));
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n";
  const std::string head_request = "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    Handler h;
    std::vector<std::string> parts;  // as the client sends them
    bool with_content;               // the refusal carries its text
  } cases[] = {
      {"writing the head of a request answered at once",
       fails_after,
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
       true},
      {"writing the head after a body that came later", fails_after, {post, "hello"}, true},
      {"in the handler", fails_within, {post + "hello"}, true},
      {"to a HEAD request", fails_within, {head_request}, false},
  };
  for (const auto& [name, h, parts, with_content] : cases) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    Served s(h);
    for (const std::string& part : parts) {
      net::write(s.client, net::buffer(part));
      s.ioc.poll();
    }
    s.End();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a shortage is no fault";
    EXPECT_FALSE(fail_next) << "nothing allocated after the handler";
    EXPECT_EQ(s.shortages.times, 1);
    const std::string answer = s.client.str();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.ends_with("\r\n\r\n503 Service Unavailable\n"), with_content) << answer;
  }
}

// A head that memory runs short for as it comes is still judged on its size: one that ends
// within the limit is refused for the want of memory, one that does not as too large, as it
// would have been with memory to spare.
TEST(ConnectionEscape, AHeadThatMemoryRanShortForIsStillRefusedAsTooLarge) {
  const Handler unreached = [](ResponseWriter&, const Request&) { ADD_FAILURE() << "handled"; };
  std::string fields;
  while (fields.size() < 20 * 1024) fields += "X-Field: " + std::string(990, 'f') + "\r\n";
  const std::string begun = "GET / HTTP/1.1\r\nHost: a\r\n" + fields;
  struct Case {
    const char* name;
    std::string first, rest;  // sent before and after memory runs short
    std::string_view status_line;
  } cases[] = {
      {"fields that end within the limit", begun, fields + "\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n"},
      {"fields past the limit", begun, fields + fields + fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& [name, first, rest, status_line] : cases) {
    SCOPED_TRACE(name);
    Served s(unreached);
    net::write(s.client, net::buffer(first));
    s.ioc.poll();
    net::write(s.client, net::buffer(rest));
    fail_next = true;  // the next allocation, as the server takes in the rest
    s.ioc.poll();
    s.End();
    EXPECT_FALSE(fail_next) << "nothing allocated";
    EXPECT_EQ(s.shortages.times, 1);
    EXPECT_TRUE(s.client.str().starts_with(status_line)) << s.client.str().substr(0, 80);
  }
}

}  // namespace
}  // namespace platform::http
