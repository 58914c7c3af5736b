// Memory drill: what unfinished request heads make the server hold, and that it gives the
// memory back once their clients leave. The server sets no time-outs, so this is its only
// defence against clients that never end a head.

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/http_client.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;

// Waits until the resident size of `p` stops changing, as it does once the server has read all
// that was sent; returns it.
std::size_t SettledResidentBytes(const MorvProcess& p) {
  std::size_t last = p.ResidentBytes().value_or(0);
  for (int steady = 0, tries = 0; steady < 5 && tries < 200; ++tries) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = p.ResidentBytes().value_or(0);
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// A request line and `bytes` of header fields of `field_size` bytes each, with no end.
std::string UnfinishedHead(std::size_t bytes, std::size_t field_size) {
  std::string head = "GET /check HTTP/1.1\r\nHost: x\r\n";
  const std::string field = "a: " + std::string(field_size - 5, 'b') + "\r\n";
  while (head.size() + field.size() <= bytes) head += field;
  return head;
}

TEST(MemoryDrill, UnfinishedHeadsHoldLittleMoreThanTheirBytesAndGiveItBack) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
#endif
  constexpr std::size_t kConnections = 1000;
  constexpr std::size_t kSent = 60 * 1024;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kConnections + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kConnections + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }

  struct Case {
    std::string_view name;
    std::size_t field_size;
    std::size_t most_held;  // per connection, while the heads stay open
  } cases[] = {
      // The server takes the whole 60 KiB of each and waits for the head to end.
      {"1 KB fields", 1000, 2 * kSent},
      // Over the field limit long before 60 KiB: refused, so nothing is held.
      {"tiny fields", 6, 8 * 1024},
  };
  auto p = StartServer();
  ASSERT_TRUE(p) << p.error().message;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t before = SettledResidentBytes(*p);
    const std::string head = UnfinishedHead(kSent, k.field_size);
    {
      std::vector<Connection> clients;
      clients.reserve(kConnections);
      for (std::size_t i = 0; i < kConnections; ++i) {
        auto c = Connection::Open("127.0.0.1");
        ASSERT_TRUE(c) << c.error().message;
        (void)c->Send(head);  // a refused one may be closed before all of it is sent
        clients.push_back(std::move(*c));
      }
      const std::size_t held = SettledResidentBytes(*p) - before;
      std::cout << k.name << ": " << held / kConnections << " bytes held per connection for "
                << head.size() << " sent\n";
      EXPECT_LE(held / kConnections, k.most_held);
    }
    // The clients are gone: so must their memory be, near enough.
    const std::size_t after = SettledResidentBytes(*p);
    std::cout << k.name << ": " << (after > before ? after - before : 0)
              << " bytes more resident after the clients left\n";
    EXPECT_LE(after, before + 8 * 1024 * 1024);
  }
  ExpectCleanStop(*p);
}

}  // namespace
}  // namespace tests::e2e
