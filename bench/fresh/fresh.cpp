// The load benchmark's fresh-connection client: a new connection for every request, each timed
// from connect(2) to the first byte of its answer, so that the time a connection waits to be
// accepted counts (wrk starts its clock only once the connection is up). Not part of morv.
//
//   fresh PORT PATH CONNS SECONDS THREADS
//
// Keeps CONNS connections to 127.0.0.1:PORT in flight, spread over THREADS threads: each sends
// one GET of PATH asking to close, reads until the server closes, and is replaced by a new one.
// After SECONDS no new one starts, and those in flight get one more second to be answered. Then
// it prints one line of figures (times in microseconds):
//
//   requests N rps R p50_us A p99_us B p999_us C max_us D over_5ms E errors F unanswered G
//
// An error is a failed connect, send or read or an answer that is not a 200; "unanswered" counts
// the connections that had no answer by the end.

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Slot {
  int fd = -1;
  int64_t start = 0;
  bool sent = false;
  bool answered = false;
  char status[12];  // the first bytes of the answer, for its status code
  size_t got = 0;
};

struct Result {
  std::vector<int64_t> waits;  // nanoseconds, connect to the first answer byte
  int64_t errors = 0;
  int64_t unanswered = 0;
};

sockaddr_in addr;
std::string request;

void Run(int conns, int64_t stop, Result& r) {
  std::vector<Slot> slots(conns);
  int ep = epoll_create1(0);
  std::vector<int> idle;  // slots to (re)start
  for (int i = 0; i < conns; ++i) idle.push_back(i);
  auto finish = [&](int i, bool ok) {
    Slot& s = slots[i];
    close(s.fd);  // which also takes it out of the epoll set
    if (!ok) ++r.errors;
    s = {};
    idle.push_back(i);
  };
  epoll_event evs[256];
  int in_flight = 0;
  const int64_t end = stop + 1'000'000'000;
  for (;;) {
    int64_t now = Now();
    if (now < stop) {
      for (int i : idle) {
        Slot& s = slots[i];
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        s.start = Now();
        if (s.fd < 0 || (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) &&
                         errno != EINPROGRESS)) {
          if (s.fd >= 0) close(s.fd);
          s = {};
          ++r.errors;
          continue;  // tried again on the next turn
        }
        epoll_event ev{EPOLLOUT, {.u32 = static_cast<uint32_t>(i)}};
        epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
        ++in_flight;
      }
      idle.erase(std::remove_if(idle.begin(), idle.end(), [&](int i) { return slots[i].fd >= 0; }),
                 idle.end());
    }
    if ((now >= stop && in_flight == 0) || now >= end) break;
    int n = epoll_wait(ep, evs, 256, 10);
    for (int k = 0; k < n; ++k) {
      int i = static_cast<int>(evs[k].data.u32);
      Slot& s = slots[i];
      if (!s.sent) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err || send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(request.size())) {
          --in_flight;
          finish(i, false);
          continue;
        }
        s.sent = true;
        epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(i)}};
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        continue;
      }
      static thread_local char buf[65536];
      ssize_t got;
      while ((got = recv(s.fd, buf, sizeof buf, 0)) > 0) {
        if (!s.answered) r.waits.push_back(Now() - s.start);
        s.answered = true;
        size_t take = std::min(sizeof s.status - s.got, static_cast<size_t>(got));
        memcpy(s.status + s.got, buf, take);
        s.got += take;
      }
      if (got < 0 && errno == EAGAIN) continue;
      --in_flight;
      bool ok = got == 0 && s.got == sizeof s.status && !memcmp(s.status, "HTTP/1.1 200", 12);
      finish(i, ok);
    }
  }
  for (Slot& s : slots) {
    if (s.fd >= 0 && !s.answered) ++r.unanswered;
    if (s.fd >= 0) close(s.fd);
  }
  close(ep);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 6) {
    fprintf(stderr, "usage: fresh PORT PATH CONNS SECONDS THREADS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int conns = atoi(argv[3]);
  double seconds = atof(argv[4]);
  int threads = std::max(1, std::min(atoi(argv[5]), conns));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  request =
      std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  int64_t begin = Now();
  int64_t stop = begin + static_cast<int64_t>(seconds * 1e9);
  std::vector<Result> results(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    int mine = conns / threads + (t < conns % threads);
    pool.emplace_back(Run, mine, stop, std::ref(results[t]));
  }
  for (auto& t : pool) t.join();

  std::vector<int64_t> all;
  int64_t errors = 0, unanswered = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.waits.begin(), r.waits.end());
    errors += r.errors;
    unanswered += r.unanswered;
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) -> double {
    if (all.empty()) return 0;
    return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))] / 1e3;
  };
  int64_t over = all.end() - std::upper_bound(all.begin(), all.end(), int64_t{5'000'000});
  printf(
      "requests %zu rps %.0f p50_us %.1f p99_us %.1f p999_us %.1f max_us %.1f over_5ms %lld "
      "errors %lld unanswered %lld\n",
      all.size(), all.size() / seconds, at(0.5), at(0.99), at(0.999),
      all.empty() ? 0.0 : all.back() / 1e3, static_cast<long long>(over),
      static_cast<long long>(errors), static_cast<long long>(unanswered));
  return 0;
}
