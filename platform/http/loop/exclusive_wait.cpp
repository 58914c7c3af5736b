#include "platform/http/loop/exclusive_wait.hpp"

#include <sched.h>
#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace platform::http {
namespace {

// The marked descriptors, each stored once, as the first `count`. Read by every loop's thread.
std::array<std::atomic<int>, CPU_SETSIZE> marked{};
std::atomic<std::size_t> count{0};

bool IsMarked(int fd) {
  const std::size_t n = count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (marked[i].load(std::memory_order_relaxed) == fd) return true;
  }
  return false;
}

}  // namespace

void WakeOneWaiter(int fd) {
  const std::size_t i = count.load(std::memory_order_relaxed);
  if (i == marked.size()) return;  // more loops than CPUs: the rest wake as any descriptor does
  marked[i].store(fd, std::memory_order_relaxed);
  count.store(i + 1, std::memory_order_release);
}

}  // namespace platform::http

// The names that the linker's --wrap gives the call and its replacement.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_epoll_ctl(int epfd, int op, int fd, epoll_event* event);

// Every epoll_ctl of the program comes here.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  if (op != EPOLL_CTL_ADD || event == nullptr || !platform::http::IsMarked(fd)) {
    return __real_epoll_ctl(epfd, op, fd, event);
  }
  // Only these events may go with it; errors and hang-ups are reported whatever is asked, and a
  // listening socket has no urgent data.
  epoll_event exclusive = *event;
  exclusive.events = (event->events & (EPOLLIN | EPOLLOUT | EPOLLET)) | EPOLLEXCLUSIVE;
  const int result = __real_epoll_ctl(epfd, op, fd, &exclusive);
  // A kernel without it refuses the flag: such a loop wakes as before.
  if (result != 0 && errno == EINVAL) return __real_epoll_ctl(epfd, op, fd, event);
  return result;
}
