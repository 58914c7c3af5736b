// The load benchmark's floor: about the least work a server on epoll can do per request, so that
// morv's figures have something to be measured against. Not part of morv.
//
//   floor PORT PAGE CHECK PAGE_CLOSE CHECK_CLOSE
//
// Each file holds one whole answer (head and body) as morv sent it: for "/" and for "/check",
// then the same to a request that asked to close, after which the floor closes too. Every
// complete head is answered, pipelined ones included; nothing else about it is checked. One
// process per usable CPU, each pinned to its own with a listener of its own (SO_REUSEPORT).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Conn {
  std::string in;   // a head not yet complete
  std::string out;  // answer bytes the socket did not take
  bool closing = false;
};

std::string answers[2][2];  // [asks to close][is /check]
std::vector<Conn> conns;    // by descriptor
int ep;

bool AsksToClose(std::string_view head) {
  constexpr std::string_view kClose = "\r\nconnection: close";
  for (auto i = head.find("\r\n"); i != std::string_view::npos; i = head.find("\r\n", i + 2)) {
    if (head.size() - i >= kClose.size() && !strncasecmp(&head[i], kClose.data(), kClose.size()))
      return true;
  }
  return false;
}

void Drop(int fd) {
  close(fd);  // which also takes it out of the epoll set
  conns[fd] = {};
}

// Sends `data`; what the socket does not take waits for EPOLLOUT, and reading stops until then.
void Send(int fd, std::string_view data, bool closing) {
  auto n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN) return Drop(fd);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) == data.size()) {
    if (closing) Drop(fd);
    return;
  }
  conns[fd].out.assign(data.substr(n));
  conns[fd].closing = closing;
  epoll_event ev{EPOLLOUT, {.fd = fd}};
  epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

void Flush(int fd) {
  Conn& c = conns[fd];
  std::string rest = std::move(c.out);
  c.out.clear();
  epoll_event ev{EPOLLIN, {.fd = fd}};
  epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
  Send(fd, rest, c.closing);
}

void Read(int fd) {
  static char buf[65536];
  static std::string batch;
  auto n = recv(fd, buf, sizeof buf, 0);
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) return Drop(fd);
  Conn& c = conns[fd];
  std::string_view data(buf, n);
  if (!c.in.empty()) data = c.in.append(data);
  // The steady state is one head a read: its answer goes out straight from its string.
  std::string_view out;
  bool closing = false;
  size_t at = 0;
  for (size_t end; !closing && (end = data.find("\r\n\r\n", at)) != data.npos; at = end + 4) {
    std::string_view head = data.substr(at, end + 4 - at);
    closing = AsksToClose(head);
    const std::string& a = answers[closing][head.starts_with("GET /check ")];
    if (out.empty()) {
      out = a;
    } else {
      if (out.data() != batch.data()) batch.assign(out);
      out = batch.append(a);
    }
  }
  if (!c.in.empty()) {
    c.in.erase(0, at);
  } else {
    c.in.assign(data.substr(at));
  }
  if (!out.empty()) Send(fd, out, closing);
}

[[noreturn]] void Serve(int port) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(lfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as morv does
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || listen(lfd, 4096)) {
    perror("floor: listen");
    exit(1);
  }
  ep = epoll_create1(0);
  epoll_event ev{EPOLLIN, {.fd = lfd}};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  epoll_event evs[512];
  for (;;) {
    int n = epoll_wait(ep, evs, 512, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd != lfd) {
        (evs[i].events & EPOLLOUT) ? Flush(fd) : Read(fd);
        continue;
      }
      for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        if (conns.size() <= static_cast<size_t>(c)) conns.resize(c + 1024);
        epoll_event cev{EPOLLIN, {.fd = c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
      }
    }
  }
}

std::string Slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    perror(path);
    exit(1);
  }
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 6) {
    fprintf(stderr, "usage: floor PORT PAGE CHECK PAGE_CLOSE CHECK_CLOSE\n");
    return 2;
  }
  for (int i = 0; i < 4; ++i) answers[i / 2][i % 2] = Slurp(argv[2 + i]);
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  size_t me = 0;
  for (size_t i = 1; i < cpus.size() && me == 0; ++i) {
    if (fork() == 0) {
      me = i;
      prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
  }
  CPU_ZERO(&set);
  CPU_SET(cpus[me], &set);
  sched_setaffinity(0, sizeof set, &set);
  Serve(atoi(argv[1]));
}
