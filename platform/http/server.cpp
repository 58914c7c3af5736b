#include "platform/http/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http/loop/connection.hpp"
#include "platform/http/loop/event_loop.hpp"
#include "platform/http/loop/exclusive_wait.hpp"
#include "platform/http/loop/heap.hpp"
#include "platform/http/loop/loop_state.hpp"
#include "platform/http/loop/wait_memory.hpp"
#include "platform/http/room/memory_reserve.hpp"
#include "platform/http/room/process_limits.hpp"
#include "platform/http/room/room.hpp"

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// "listen tcp :8080": the operation, the network and the address that a failure's text begins
// with.
std::string NetContext(std::string_view op, std::uint16_t port) {
  return std::string(op) + " tcp :" + std::to_string(port);
}

// "listen tcp :8080: bind: address already in use": the context, the call that failed and the
// system's reason in lower case.
Error NetError(std::string_view op, std::uint16_t port, std::string_view call, error_code ec) {
  std::string reason = ec.message();
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return {ec, NetContext(op, port) + ": " + std::string(call) + ": " + reason};
}

// The CPUs this process may run on; one when the system does not say.
std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// What a failure of accept(2) calls for.
enum class AcceptFailure {
  kOneConnection,  // that client is gone or was refused: take the next at once
  kShortage,       // descriptors or memory ran short: make room, then retry
  kFatal,          // no retry mends it: the run ends
};

AcceptFailure Classify(const error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
      ec == errc::no_buffer_space || ec == errc::not_enough_memory) {
    return AcceptFailure::kShortage;
  }
  if (ec == errc::connection_aborted || ec == errc::interrupted ||
      ec == errc::resource_unavailable_try_again || ec == errc::protocol_error ||
      ec == errc::operation_not_permitted || ec == asio::error::connection_reset) {
    return AcceptFailure::kOneConnection;
  }
  return AcceptFailure::kFatal;
}

// Runs `loop` until it is stopped. A handler that finds no memory ends with it, the rest go on.
void Run(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::bad_alloc&) {
    }
  }
}

// Whether a client waits on the listening socket to be accepted.
bool ClientWaiting(tcp::acceptor& a) {
  pollfd listening{a.native_handle(), POLLIN, 0};
  return ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

}  // namespace

struct Server::Impl {
  explicit Impl(Handler handler) : h(std::move(handler)) {}

  // One loop per usable CPU, each run by one thread, left free to move: a thread kept on a CPU
  // that another program takes would stall every connection of its loop.
  std::vector<EventLoop> loops = std::vector<EventLoop>(UsableCpus());
  // Each loop takes connections from the listening socket itself, through a descriptor of its
  // own for it, so that a busy loop leaves newcomers to the others. A newcomer wakes one of the
  // loops that wait on it, not all (WakeOneWaiter).
  std::vector<tcp::acceptor> acceptors;
  Handler h;
  std::uint16_t port = 0;
  std::optional<Room> room;

  // Takes the connections that wait onto `loop`, and then waits for more: one wake of the
  // listening socket serves every connection queued by then. After a batch the acceptor lets its
  // loop's connections have a turn.
  asio::awaitable<Error> Accept(asio::io_context& loop, tcp::acceptor& acceptor) {
    using namespace std::chrono_literals;
    constexpr std::size_t kBatch = 64;
    asio::steady_timer timer(loop);
    std::chrono::milliseconds pause{0};
    // The acceptor's waits, one at a time, do not allocate, so that a shortage of memory cannot
    // make it lose one and stop accepting for good.
    WaitMemory<1024> memory;
    auto wait = asio::bind_allocator(memory.Get(), kNoThrow);
    for (std::size_t taken = 0;; ++taken) {
      try {
        // Room for a shortage of memory that the reserve met is made once; newcomers are taken
        // on meanwhile, as far as memory goes.
        room->WatchReserve();
        if (taken == kBatch) {
          co_await asio::post(loop, wait);
          taken = 0;
        }
        error_code ec;
        bool out_of_memory = false;
        try {
          ServerSocket socket = ServerSocket::Accept(acceptor, loop, ec);
          if (!ec) {
            ServeConnection(std::move(socket), h);
            pause = {};
            continue;
          }
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        }
        if (out_of_memory) {
          // Setting the connection up failed, with nothing left of the reserve: its socket is
          // closed, and the next newcomer waits for room.
          pause = PauseAfter(room->OutOfMemory(), pause);
          timer.expires_after(pause);
          co_await timer.async_wait(wait);
          continue;
        }
        if (ec != asio::error::would_block) {
          switch (Classify(ec)) {
            case AcceptFailure::kOneConnection:
              continue;
            case AcceptFailure::kFatal:
              co_return NetError("accept", port, "accept", ec);
            case AcceptFailure::kShortage:
              break;
          }
        }
        // None waits; or accept(2), which wants a free descriptor before it looks for a client,
        // failed on a full table with none waiting, and nobody needs room until one comes.
        if (ec == asio::error::would_block || !ClientWaiting(acceptor)) {
          pause = {};
          auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, wait);
          if (waited) co_return NetError("accept", port, "accept", waited);
          taken = 0;
          continue;
        }
        // Loops that take in clients at once hold a descriptor each for a moment, so one
        // failure may be only theirs: room is made when a try a moment later fails too.
        pause = pause == 0ms ? 1ms : PauseAfter(room->ForNewcomer(ec), pause);
        timer.expires_after(pause);
        co_await timer.async_wait(wait);
      } catch (const std::bad_alloc&) {
        // Even a wait needs memory: ask for room, and let this loop rest a moment.
        (void)room->OutOfMemory();
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // The pause before the next try, once room was asked for the connections that a shortage keeps
  // out and `closed` is what came of it: short once room is being made, growing while there is
  // none to make, so that a table full of connections that cannot yield costs no CPU.
  static std::chrono::milliseconds PauseAfter(std::optional<std::size_t> closed,
                                              std::chrono::milliseconds pause) {
    using namespace std::chrono_literals;
    constexpr auto kMaxPause = 1s;
    if (!closed || *closed > 0) return 1ms;  // room is being made
    return std::min<std::chrono::milliseconds>(std::max(pause * 2, 5ms), kMaxPause);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::Listen(std::uint16_t port, Handler h) {
  ReturnFreedPagesPromptly();
  RaiseDescriptorLimit();
  MemoryReserve::Install();
  auto impl = std::make_unique<Impl>(std::move(h));
  // A loop opens its own descriptors (epoll, eventfd, timerfd) on first use. Open them now, so
  // that running short of descriptors is a failure to listen rather than a fault mid-serve.
  try {
    for (auto& loop : impl->loops) asio::steady_timer{loop};
  } catch (const boost::system::system_error& e) {
    return NetError("listen", port, "epoll_create", e.code());
  }
  auto& loops = impl->loops;
  tcp::acceptor a(loops.front());
  error_code ec;
  tcp::endpoint ep(tcp::v6(), port);
  if (a.open(tcp::v6(), ec); ec == asio::error::address_family_not_supported) {
    ep = tcp::endpoint(tcp::v4(), port);
    a.open(tcp::v4(), ec);
  }
  if (ec) return NetError("listen", port, "socket", ec);
  if (ep.protocol() == tcp::v6()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit it on Linux, which saves a call for every connection.
  if (!ec) a.set_option(tcp::no_delay(true), ec);
  if (ec) return NetError("listen", port, "setsockopt", ec);
  if (a.bind(ep, ec); ec) return NetError("listen", port, "bind", ec);
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return NetError("listen", port, "listen", ec);
  }
  // Accepting until none waits ends with a would-block rather than a wait.
  if (a.non_blocking(true, ec); ec) return NetError("listen", port, "ioctl", ec);
  impl->port = a.local_endpoint().port();
  // Each loop watches the socket through a descriptor of its own, registered to wake one waiter.
  impl->acceptors.reserve(loops.size());
  const int listening = a.release(ec);
  if (ec) return NetError("listen", port, "epoll_ctl", ec);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const int fd = i == 0 ? listening : ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return NetError("listen", port, "dup", {errno, boost::system::system_category()});
    WakeOneWaiter(fd);
    auto& own = impl->acceptors.emplace_back(loops[i]);
    if (own.assign(ep.protocol(), fd, ec); ec) {
      ::close(fd);
      return NetError("listen", port, "epoll_ctl", ec);
    }
    // Asio keeps its own note of the mode, and without it would wait in accept.
    if (own.non_blocking(true, ec); ec) return NetError("listen", port, "ioctl", ec);
  }
  impl->room.emplace(loops, impl->port, MemoryForConnections());
  for (auto& loop : loops) LoopState::Of(loop.get_executor()).memory_bound = &*impl->room;
  return Server(std::move(impl));
}

std::uint16_t Server::Port() const { return impl_->port; }

Error Server::Serve() {
  auto& loops = impl_->loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  work.reserve(loops.size());
  for (auto& loop : loops) work.push_back(asio::make_work_guard(loop));

  // The first failure ends the run: every loop stops, the others' failures are dropped.
  Error failure;
  std::atomic_flag failed;
  const auto fail = [&](Error err) {
    if (failed.test_and_set()) return;
    failure = std::move(err);
    for (auto& loop : loops) loop.stop();
  };
  for (std::size_t i = 0; i < loops.size(); ++i) {
    asio::co_spawn(loops[i], impl_->Accept(loops[i], impl_->acceptors[i]),
                   [&](const std::exception_ptr& e, Error err) {
                     if (!e) return fail(std::move(err));
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       err.message = NetContext("accept", impl_->port) + ": " + x.what();
                     } catch (...) {
                       err.message = NetContext("accept", impl_->port) + ": unknown exception";
                     }
                     fail(std::move(err));
                   });
  }

  std::vector<std::jthread> threads;
  threads.reserve(loops.size());
  try {
    for (std::size_t i = 1; i < loops.size(); ++i) {
      threads.emplace_back([&loop = loops[i]] { Run(loop); });
    }
  } catch (const std::system_error& e) {
    fail(NetError("serve", impl_->port, "pthread_create", e.code()));
  }
  if (!failed.test()) Run(loops.front());
  threads.clear();  // joined once every loop has stopped
  return failure;
}

Error ListenAndServe(std::uint16_t port, Handler h) {
  auto srv = Server::Listen(port, std::move(h));
  if (!srv) return srv.error();
  return srv->Serve();
}

}  // namespace platform::http
