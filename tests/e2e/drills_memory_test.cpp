// Memory drill: what unfinished requests (heads, or bodies) make the server hold, and that it
// gives the memory back once their clients leave. The server sets no time-outs, so this is its
// only defence against clients that never end a request.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/drill_support.hpp"
#include "tests/e2e/http_client.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string_view name;
  std::string sent;
  std::size_t connections;
  std::size_t most_held;  // per connection, while the requests stay unfinished
};

// Enough clients that a kilobyte or so left behind by each adds up to more than the bound on what
// stays.
constexpr std::size_t kMany = 19'000;

// Makes the server hold what `k`'s clients send and checks what it holds for them; then that
// their memory is gone, near enough, once they have left.
void Drill(const Case& k) {
  SCOPED_TRACE(k.name);
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < k.connections + 64) {
    GTEST_SKIP() << "the hard limit on open files is " << files.rlim_max << "; the drill needs "
                 << k.connections + 64;
  }
  if (files.rlim_cur < k.connections + 64) {
    files.rlim_cur = k.connections + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // What may stay resident once the clients have left: a little, what each event loop keeps for
  // the requests to come, and the small record the event loop keeps of every socket it has held.
  constexpr std::size_t kMostLeft = 16 * 1024 * 1024;
  // A server of its own for each, so that what one case left behind is not taken up by the next.
  auto p = StartServer();
  ASSERT_TRUE(p) << p.error().message;
  const std::size_t before = SettledResidentBytes(*p);
  {
    std::vector<Connection> clients;
    clients.reserve(k.connections);
    for (std::size_t i = 0; i < k.connections; ++i) {
      auto c = Connection::Open("127.0.0.1");
      ASSERT_TRUE(c) << c.error().message;
      (void)c->Send(k.sent);  // a refused one may be closed before all of it is sent
      clients.push_back(std::move(*c));
    }
    const std::size_t held = SettledResidentBytes(*p) - before;
    std::cout << k.name << ": " << held / k.connections << " bytes held per connection for "
              << k.sent.size() << " sent, " << k.connections << " connections\n";
    EXPECT_LE(held / k.connections, k.most_held);
  }
  // Time for the server to see every client leave and to give their memory back.
  std::this_thread::sleep_for(3s);
  const auto after = p->ResidentBytes();
  ASSERT_TRUE(after);
  std::cout << k.name << ": " << (*after > before ? *after - before : 0)
            << " bytes more resident 3 s after the clients left\n";
  EXPECT_LE(*after, before + kMostLeft);
  ExpectCleanStop(*p);
}

TEST(MemoryDrill, UnfinishedRequestsHoldLittleMoreThanTheirBytesAndGiveItBack) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
#endif
  constexpr std::size_t kSent = 60 * 1024;
  const Case cases[] = {
      // The server takes the whole 60 KiB of each and waits for the head to end.
      {"1 KB fields", UnfinishedHead(kSent, 1000), 1000, 2 * kSent},
      // Over the field limit long before 60 KiB: refused, so nothing is held.
      {"tiny fields", UnfinishedHead(kSent, 6), 1000, 8 * 1024},
  };
  for (const auto& k : cases) Drill(k);
}

TEST(MemoryDrill, ABurstOfManySmallRequestsGivesItsMemoryBack) {
#ifdef MORV_SANITIZED
  GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
#endif
  const Case cases[] = {
      {"a small head", "GET /check HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(48, 'a'),
       kMany, 4 * 1024},
      // The body is dropped as it comes: what is held is the request's state, not the body.
      {"1 KiB of a 1 MiB body",
       "POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
           std::string(1024, 'b'),
       5000, 16 * 1024},
  };
  for (const auto& k : cases) Drill(k);
}

}  // namespace
}  // namespace tests::e2e
