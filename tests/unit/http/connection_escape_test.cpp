// A fault that escapes a connection's waiting steps, outside any handler, must still end that
// connection and be logged, as a handler's fault is. The only such fault is a failed allocation,
// so this binary replaces the global allocation functions to fail one on demand.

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

TEST(ConnectionEscape, AFailedAllocationInAWaitingStepEndsTheConnectionAndIsLogged) {
  // A request whose body comes later is answered from a waiting step. Its handler writes a field
  // too large for the request's own memory, and has the next allocation fail: the one that
  // writes the answer's head, after the handler, where no handler's fault is caught.
  const Handler h = [](ResponseWriter& w, const Request&) {
    w.Header().set("X-Large", std::string(8 * 1024, 'x'));
    fail_next = true;
  };
  net::io_context ioc;
  boost::beast::test::stream server(ioc);
  boost::beast::test::stream client(ioc);
  server.connect(client);
  testing::internal::CaptureStderr();
  ServeConnection(std::move(server), h);
  for (const std::string& part : std::vector<std::string>{
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "hello"}) {
    net::write(client, net::buffer(part));
    ioc.poll();
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fail_next) << "nothing allocated after the handler";
  EXPECT_EQ(client.str(), "") << "answered";
  EXPECT_EQ(said, "http: fault serving in-memory peer: std::bad_alloc\n");
  client.close();
  ioc.run();  // the connection has ended: nothing is left to run
}

}  // namespace
}  // namespace platform::http
