#include "platform/http/loop/poller.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <span>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace platform::http {
namespace {

int NewSet() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  return fd;
}

// A handler of the poller's own, whose operation's memory is the poller's.
template <class Memory, class Call>
struct Own {
  using allocator_type = typename Memory::template Allocator<std::byte>;
  [[nodiscard]] allocator_type get_allocator() const noexcept { return memory->Get(); }
  void operator()(const boost::system::error_code& ec = {}) { call(ec); }
  Memory* memory;
  Call call;
};

}  // namespace

Watched::~Watched() {
  // The last socket to go stops the loop's wait on the set, so that a loop with nothing to do
  // has no work left.
  if (in_set_ && --poller_->sockets_ == 0 && poller_->armed_) {
    boost::system::error_code ignored;
    poller_->set_.cancel(ignored);
  }
}

void Watched::Cancel() {
  if (phase_ != Phase::kWaiting) return;
  unlink();
  poller_->Defer(*this, boost::asio::error::operation_aborted);
}

void Watched::Complete(const boost::system::error_code& ec) {
  phase_ = Phase::kNone;
  auto* run = std::exchange(run_, nullptr);
  run(handler_.data(), ec);  // may end the socket, and this with it
}

void Watched::Drop() {
  phase_ = Phase::kNone;
  run_ = nullptr;
  drop_(handler_.data());  // may end the socket, and this with it
}

Poller::Poller(boost::asio::io_context& loop, WaitingList& waiting)
    : set_(loop, NewSet()), waiting_list_(waiting) {}

boost::system::error_code Poller::Add(int fd, Watched& w) {
  // Edge-triggered: an event is a change, so a socket is looked at only when something came.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &w;
  w.poller_ = this;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return {errno, boost::system::system_category()};
  }
  w.in_set_ = true;
  ++sockets_;
  Arm();
  return {};
}

void Poller::Defer(Watched& w, const boost::system::error_code& ec) {
  w.outcome_ = ec;
  w.phase_ = Watched::Phase::kOver;
  deferred_.push_back(w);
  if (posted_) return;
  posted_ = true;
  auto run = [this](const boost::system::error_code& /*ec*/) { RunDeferred(); };
  boost::asio::post(set_.get_executor(), Own<OwnMemory, decltype(run)>{&post_memory_, run});
}

void Poller::Arm() {
  if (armed_ || sockets_ == 0) return;
  armed_ = true;
  auto turn = [this](const boost::system::error_code& ec) {
    armed_ = false;
    // Stopped as the last socket went; one may have come since.
    if (ec) return Arm();
    Turn();
  };
  set_.async_wait(Set::wait_read, Own<OwnMemory, decltype(turn)>{&set_wait_memory_, turn});
}

void Poller::Turn() {
  constexpr int kBatch = 64;
  std::array<epoll_event, kBatch> events;
  const WaitingList::Turn turn(waiting_list_);
  int n = 0;
  do {
    n = ::epoll_wait(set_.native_handle(), events.data(), kBatch, 0);
  } while (n < 0 && errno == EINTR);
  for (const epoll_event& e : std::span(events.data(), n < 0 ? 0 : static_cast<std::size_t>(n))) {
    auto& w = *static_cast<Watched*>(e.data.ptr);
    w.ready_ |= e.events;
    // Each socket comes once in a batch, so its handler, which may end it, is the last to touch
    // it there.
    if (w.phase_ == Watched::Phase::kWaiting && (e.events & w.Wanted()) != 0) {
      w.unlink();
      w.Complete({});
    }
  }
  // A full batch may leave more ready: they are served in a turn of their own, after what else
  // the loop has to do, such as taking in newcomers, which a turn that went on while clients keep
  // sending would starve. The set's readiness waits for it, so nothing is missed meanwhile.
  if (n == kBatch) return TurnAgain();
  Arm();
}

void Poller::TurnAgain() {
  if (turn_posted_) return;
  turn_posted_ = true;
  auto again = [this](const boost::system::error_code& /*ec*/) {
    turn_posted_ = false;
    Turn();
  };
  boost::asio::post(set_.get_executor(), Own<OwnMemory, decltype(again)>{&turn_memory_, again});
}

void Poller::RunDeferred() {
  posted_ = false;
  // Those deferred by these handlers wait for a turn of their own.
  List now;
  now.splice(now.end(), deferred_);
  while (!now.empty()) {
    Watched& w = now.front();
    now.pop_front();
    const auto ec = std::exchange(w.outcome_, {});
    w.Complete(ec);
  }
}

void Poller::Shutdown() {
  for (List* list : {&waiting_, &deferred_}) {
    while (!list->empty()) {
      Watched& w = list->front();
      list->pop_front();
      w.Drop();
    }
  }
}

}  // namespace platform::http
