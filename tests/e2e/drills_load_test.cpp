// Drills under load: ordinary requests among thousands of idle and trickling connections, and
// among requests whose handler fails. Each ordinary request must be answered, none held up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/e2e/http_client.hpp"
#include "tests/e2e/morv_process.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace tests::e2e {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Longer than any request needs on a machine under load; reaching it means the server held the
// request up.
constexpr auto kAnswerBound = 5s;

platform::Error Failure(std::string text) {
  return {make_error_code(boost::system::errc::io_error), std::move(text)};
}

// A response at the start of a byte stream.
struct Parsed {
  bool whole = false;  // all of it is there
  bool malformed = false;
  unsigned status = 0;
  std::size_t size = 0;  // bytes it takes, once whole
};

Parsed ParseResponse(std::string_view in) {
  http::response_parser<http::string_body> p;
  p.eager(true);
  Parsed out;
  while (!p.is_done()) {
    if (out.size == in.size()) return out;
    boost::beast::error_code ec;
    out.size += p.put(boost::asio::buffer(in.data() + out.size, in.size() - out.size), ec);
    if (ec == http::error::need_more) return out;
    if (ec) {
      out.malformed = true;
      return out;
    }
  }
  out.whole = true;
  out.status = p.get().result_int();
  return out;
}

// Many client connections to 127.0.0.1 on non-blocking sockets, driven by one thread at a time
// through one epoll set. Each sends what it is given and expects a set number of responses,
// all of status 200; a connection that the server closes or resets, or that gets a response it
// does not expect, fails the whole crowd.
class Crowd {
 public:
  Crowd() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  // Starts a connection that, once connected, sends `out` and expects `want` responses.
  // Returns its index.
  platform::Result<std::size_t> Open(std::string out, unsigned want) {
    if (!epoll_.Valid()) return Failure(std::string("epoll_create1: ") + std::strerror(errno));
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return Failure(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS) {
      return Failure(std::string("connect: ") + std::strerror(errno));
    }
    const std::size_t i = peers_.size();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
    ev.data.u64 = i;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd.Get(), &ev) != 0) {
      return Failure(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    peers_.push_back({std::move(fd), std::move(out), {}, want, 0, false, true});
    ++pending_;
    return i;
  }

  // Gives connection `i` more bytes to send and `more` responses to expect.
  void Send(std::size_t i, std::string_view bytes, unsigned more = 0) {
    Peer& p = peers_[i];
    const bool was = Satisfied(p);
    p.out.append(bytes);
    p.want += more;
    if (p.connected) Flush(i);
    Account(was, p);
  }

  // Drives every connection until each is connected, has sent all it was given and has got
  // the responses it expects (`until_done`), or else until `deadline`. Fails at the first
  // failing connection, and when `until_done` is set and the deadline comes first.
  platform::Result<void> Run(Clock::time_point deadline, bool until_done) {
    std::array<epoll_event, 1024> events{};
    for (;;) {
      if (failure_) return *failure_;
      if (until_done && pending_ == 0) return {};
      if (Clock::now() >= deadline) {
        if (!until_done) return {};
        return Failure(std::to_string(pending_) + " of " + std::to_string(peers_.size()) +
                       " connections not done in time");
      }
      int n = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()),
                           PollTimeout(deadline));
      if (n < 0 && errno != EINTR)
        return Failure(std::string("epoll_wait: ") + std::strerror(errno));
      for (int k = 0; k < n && !failure_; ++k) {
        const auto i = static_cast<std::size_t>(events[static_cast<std::size_t>(k)].data.u64);
        const bool was = Satisfied(peers_[i]);
        Handle(i, events[static_cast<std::size_t>(k)].events);
        Account(was, peers_[i]);
      }
    }
  }

  [[nodiscard]] std::size_t Size() const { return peers_.size(); }

 private:
  struct Peer {
    UniqueFd fd;
    std::string out;  // bytes still to send
    std::string in;   // bytes received and not yet taken as a response
    unsigned want = 0;
    unsigned got = 0;
    bool connected = false;
    bool writing = true;  // EPOLLOUT is in the interest set
  };

  static bool Satisfied(const Peer& p) { return p.connected && p.out.empty() && p.got == p.want; }

  void Account(bool was, const Peer& p) {
    const bool now = Satisfied(p);
    if (was && !now) ++pending_;
    if (!was && now) --pending_;
  }

  void Fail(std::size_t i, const std::string& why) {
    if (!failure_) failure_ = Failure("connection " + std::to_string(i) + ": " + why);
  }

  void Handle(std::size_t i, std::uint32_t events) {
    Peer& p = peers_[i];
    if (!p.connected) {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int err = 0;
      socklen_t size = sizeof err;
      ::getsockopt(p.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &size);
      if (err != 0) return Fail(i, std::string("connect: ") + std::strerror(err));
      p.connected = true;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) Receive(i);
    if (!failure_) Flush(i);
  }

  void Receive(std::size_t i) {
    Peer& p = peers_[i];
    std::array<char, 16384> chunk{};
    for (;;) {
      ssize_t n = ::recv(p.fd.Get(), chunk.data(), chunk.size(), 0);
      if (n > 0) {
        p.in.append(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0)
        return Fail(i, "closed by the server after " + std::to_string(p.got) + " responses");
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Fail(i, std::string("recv: ") + std::strerror(errno));
    }
    for (;;) {
      auto r = ParseResponse(p.in);
      if (r.malformed) return Fail(i, "a malformed response");
      if (!r.whole) return;
      if (r.status != 200) return Fail(i, "status " + std::to_string(r.status));
      if (++p.got > p.want) return Fail(i, "a response to a request it has not finished");
      p.in.erase(0, r.size);
    }
  }

  void Flush(std::size_t i) {
    Peer& p = peers_[i];
    while (!p.out.empty()) {
      ssize_t n = ::send(p.fd.Get(), p.out.data(), p.out.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        p.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Fail(i, std::string("send: ") + std::strerror(errno));
    }
    const bool writing = !p.connected || !p.out.empty();
    if (writing == p.writing) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (writing ? EPOLLOUT : 0U);
    ev.data.u64 = i;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, p.fd.Get(), &ev);
    p.writing = writing;
  }

  UniqueFd epoll_;
  std::vector<Peer> peers_;
  std::size_t pending_ = 0;  // peers not Satisfied
  std::optional<platform::Error> failure_;
};

// Raises this process's soft limit on open files to its hard limit, or to `want` where there is
// none, and puts it back on destruction. Children started meanwhile inherit the raised limit.
class RaisedFileLimit {
 public:
  explicit RaisedFileLimit(rlim_t want) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = saved_.rlim_max == RLIM_INFINITY ? want : saved_.rlim_max;
    raised_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  RaisedFileLimit(const RaisedFileLimit&) = delete;
  RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;
  ~RaisedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  [[nodiscard]] bool Raised() const { return raised_; }
  [[nodiscard]] rlim_t Hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool raised_ = false;
};

// What one client thread of an ordinary load saw.
struct LoadResult {
  std::size_t answered = 0;
  std::string first_error;
  Clock::duration slowest{};
};

// Sends `connections` x `requests` keep-alive requests, by turns for "/" and for "/check", each
// of which must be answered within kAnswerBound, its connection's set-up included.
LoadResult OrdinaryLoad(int connections, int requests) {
  LoadResult out;
  auto note = [&out](std::string e) {
    if (out.first_error.empty()) out.first_error = std::move(e);
  };
  for (int c = 0; c < connections; ++c) {
    auto begin = Clock::now();
    auto conn = Connection::Open("127.0.0.1", begin + kAnswerBound);
    if (!conn) {
      note(conn.error().message);
      continue;
    }
    for (int k = 0; k < requests; ++k) {
      const bool page = k % 2 == 0;
      auto r = conn->RoundTrip(Request("GET", page ? "/" : "/check"), false, begin + kAnswerBound);
      out.slowest = std::max(out.slowest, Clock::now() - begin);
      if (!r) {
        note(r.error().message);
        break;
      }
      if (r->result_int() == 200 && r->body().size() == (page ? SharePage().size() : 0)) {
        ++out.answered;
      } else {
        note("status " + std::to_string(r->result_int()) + ", " + std::to_string(r->body().size()) +
             " bytes of body");
      }
      begin = Clock::now();
    }
  }
  return out;
}

long long Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(LoadDrill, ServesEveryRequestAmongTenThousandIdleAndFiveHundredTricklingConnections) {
  constexpr std::size_t kIdle = 10'000;
  constexpr std::size_t kSlow = 500;
  constexpr std::size_t kBatch = 1000;  // connecting at once: well inside the listen backlog
  constexpr int kThreads = 8;
  constexpr int kConnectionsPerThread = 20;
  constexpr int kRequestsPerConnection = 25;
  constexpr auto kLoadBound = 20s;
  // Sent one byte a second: a request that takes far longer than the drill to finish.
  const std::string slow =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 'a') + "\r\n\r\n";

  // Both this process and the server hold every connection; the server inherits the limit.
  constexpr rlim_t kNeeded = kIdle + kSlow + 1000;
  RaisedFileLimit limit(kNeeded);
  if (limit.Hard() != RLIM_INFINITY && limit.Hard() < kNeeded) {
    GTEST_SKIP() << "the hard limit on open files is " << limit.Hard() << "; the drill needs "
                 << kNeeded;
  }
  ASSERT_TRUE(limit.Raised()) << std::strerror(errno);
  ASSERT_FALSE(SharePage().empty());

  auto p = StartServer();
  ASSERT_TRUE(p) << p.error().message;

  Crowd crowd;
  std::vector<std::size_t> idle;
  std::vector<std::size_t> trickling;
  for (std::size_t opened = 0; opened < kIdle; opened += kBatch) {
    for (std::size_t k = 0; k < kBatch; ++k) {
      auto i = crowd.Open(Request("GET", "/check"), 1);
      ASSERT_TRUE(i) << i.error().message << " (after " << idle.size() << " connections)";
      idle.push_back(*i);
    }
    auto done = crowd.Run(Deadline(30s), true);
    ASSERT_TRUE(done) << done.error().message;
  }
  for (std::size_t k = 0; k < kSlow; ++k) {
    auto i = crowd.Open(slow.substr(0, 1), 0);
    ASSERT_TRUE(i) << i.error().message;
    trickling.push_back(*i);
  }
  auto connected = crowd.Run(Deadline(30s), true);
  ASSERT_TRUE(connected) << connected.error().message;
  // Every connection is the server's own before the load starts.
  auto held = [&] { return p->OpenFiles().value_or(0) >= kIdle + kSlow; };
  for (auto until = Deadline(20s); !held() && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held()) << "the server holds " << p->OpenFiles().value_or(0) << " descriptors";

  std::atomic<bool> stop{false};
  platform::Result<void> watched;
  std::size_t trickled = 1;
  std::thread watcher([&] {
    while (!stop && trickled + 4 < slow.size()) {
      for (auto i : trickling) crowd.Send(i, slow.substr(trickled, 1));
      ++trickled;
      // Any byte or close that reaches an idle or trickling connection fails the crowd.
      for (auto tick = Deadline(1s); !stop && Clock::now() < tick;) {
        watched = crowd.Run(std::min(tick, Deadline(100ms)), false);
        if (!watched) return;
      }
    }
  });

  const auto begin = Clock::now();
  std::vector<LoadResult> results(kThreads);
  {
    std::vector<std::jthread> load;
    for (auto& r : results) {
      load.emplace_back([&r] { r = OrdinaryLoad(kConnectionsPerThread, kRequestsPerConnection); });
    }
  }
  const auto took = Clock::now() - begin;
  stop = true;
  watcher.join();

  std::size_t answered = 0;
  Clock::duration slowest{};
  for (const auto& r : results) {
    answered += r.answered;
    slowest = std::max(slowest, r.slowest);
    EXPECT_EQ(r.first_error, "");
  }
  constexpr std::size_t kRequests = kThreads * kConnectionsPerThread * kRequestsPerConnection;
  EXPECT_EQ(answered, kRequests);
  EXPECT_LT(took, kLoadBound);
  std::cout << "ordinary load: " << answered << " of " << kRequests << " requests answered in "
            << Millis(took) << " ms, the slowest in " << Millis(slowest) << " ms, beside " << kIdle
            << " idle connections and " << kSlow << " that sent " << trickled << " bytes each\n";
  RecordProperty("load_ms", static_cast<int>(Millis(took)));
  RecordProperty("slowest_request_ms", static_cast<int>(Millis(slowest)));
  ASSERT_TRUE(watched) << watched.error().message;

  // Nothing was lost meanwhile: every idle connection still serves, and every trickling one is
  // answered once its request is complete.
  for (auto i : idle) crowd.Send(i, Request("GET", "/check"), 1);
  for (auto i : trickling) crowd.Send(i, std::string_view(slow).substr(trickled), 1);
  auto finished = crowd.Run(Deadline(30s), true);
  EXPECT_TRUE(finished) << finished.error().message;

  ExpectCleanStop(*p);
}

// The peer that a fault line names: "http: fault serving 127.0.0.1:5000: ..." gives
// "127.0.0.1:5000".
std::string FaultPeer(std::string_view line) {
  constexpr std::string_view kPrefix = "http: fault serving ";
  if (!line.starts_with(kPrefix)) return std::string(line);
  line.remove_prefix(kPrefix.size());
  return std::string(line.substr(0, line.find(": ")));
}

TEST(LoadDrill, ServesOtherRequestsWhileEveryRequestForThePageFails) {
  constexpr int kCheckThreads = 8;
  constexpr int kConnectionsPerThread = 4;
  constexpr int kRequestsPerConnection = 50;
  constexpr int kFaultThreads = 2;
  constexpr int kFaultsPerThread = 100;

  auto p = StartServer(MORV_BROKEN_BINARY);
  ASSERT_TRUE(p) << p.error().message;

  std::vector<LoadResult> checks(kCheckThreads);
  std::vector<LoadResult> faults(kFaultThreads);
  std::vector<std::vector<std::string>> peers(kFaultThreads);
  {
    std::vector<std::jthread> load;
    for (auto& r : checks) {
      load.emplace_back([&r] {
        for (int c = 0; c < kConnectionsPerThread; ++c) {
          auto conn = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
          if (!conn) {
            r.first_error = conn.error().message;
            return;
          }
          for (int k = 0; k < kRequestsPerConnection; ++k) {
            auto res = conn->RoundTrip(Request("GET", "/check"), false, Deadline(kAnswerBound));
            if (!res || res->result_int() != 200 || !res->body().empty()) {
              r.first_error =
                  res ? "status " + std::to_string(res->result_int()) : res.error().message;
              return;
            }
            ++r.answered;
          }
        }
      });
    }
    for (int t = 0; t < kFaultThreads; ++t) {
      load.emplace_back(
          [&r = faults[static_cast<std::size_t>(t)], &mine = peers[static_cast<std::size_t>(t)]] {
            for (int k = 0; k < kFaultsPerThread; ++k) {
              auto conn = Connection::Open("127.0.0.1", Deadline(kAnswerBound));
              if (!conn) {
                r.first_error = conn.error().message;
                return;
              }
              mine.push_back("127.0.0.1:" + std::to_string(conn->LocalPort()));
              auto sent = conn->Send(Request("GET", "/"), Deadline(kAnswerBound));
              if (!sent || !conn->ClosedByPeer(Deadline(kAnswerBound))) {
                r.first_error = "GET / got an answer or was left open";
                return;
              }
              ++r.answered;
            }
          });
    }
    // The fault lines are read as they come, so that the server never waits on a full pipe.
    EXPECT_TRUE(p->WaitForLines(Stream::kStderr, kFaultThreads * kFaultsPerThread, Deadline(60s)))
        << p->Stderr();
  }

  for (const auto& r : checks) {
    EXPECT_EQ(r.first_error, "");
    EXPECT_EQ(r.answered, static_cast<std::size_t>(kConnectionsPerThread * kRequestsPerConnection));
  }
  std::vector<std::string> sent;
  for (std::size_t t = 0; t < faults.size(); ++t) {
    EXPECT_EQ(faults[t].first_error, "");
    EXPECT_EQ(faults[t].answered, static_cast<std::size_t>(kFaultsPerThread));
    sent.insert(sent.end(), peers[t].begin(), peers[t].end());
  }

  EXPECT_EQ(p->Stop().signal, SIGTERM) << "the server died";
  EXPECT_EQ(p->Stdout(), kStartupLine);
  // One line for each failed request, naming its connection.
  std::vector<std::string> logged;
  std::string_view err = p->Stderr();
  for (auto at = err.find('\n'); at != std::string_view::npos; at = err.find('\n')) {
    logged.push_back(FaultPeer(err.substr(0, at)));
    err.remove_prefix(at + 1);
  }
  EXPECT_EQ(err, "") << "an unfinished line";
  std::sort(sent.begin(), sent.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, sent);
}

}  // namespace
}  // namespace tests::e2e
