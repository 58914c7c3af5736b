#include "platform/http/server.hpp"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http/connection.hpp"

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

// Failures of accept(2) that concern one connection or a passing shortage, not the socket.
bool IsTemporary(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::interrupted ||
         ec == errc::resource_unavailable_try_again || ec == errc::protocol_error ||
         ec == errc::operation_not_permitted || ec == asio::error::connection_reset;
}

// The CPUs this process may run on, in order; none when the system does not say.
std::vector<unsigned> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (unsigned cpu = 0; cpu < unsigned{CPU_SETSIZE}; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Keeps the calling thread on `cpu`, so that its loop's connections stay in that CPU's caches.
// Best effort: a thread left to move still serves.
void PinTo(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

struct Server::Impl {
  explicit Impl(Handler handler) : h(std::move(handler)), acceptor(loops.front()) {}

  // One loop per usable CPU, each run by one thread pinned to it.
  std::vector<unsigned> cpus = UsableCpus();
  std::vector<asio::io_context> loops =
      std::vector<asio::io_context>(std::max<std::size_t>(1, cpus.size()));
  Handler h;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  // Takes the connections that wait, each onto the next loop, and then waits for more: one wake
  // of the listening socket serves every connection queued by then. After a batch the acceptor
  // lets its own loop's connections have a turn.
  asio::awaitable<Error> Accept() {
    using namespace std::chrono_literals;
    constexpr auto kMaxPause = 1s;
    constexpr std::size_t kBatch = 64;
    asio::steady_timer timer(loops.front());
    std::chrono::milliseconds pause{0};
    std::size_t next = 0;
    for (std::size_t taken = 0;; ++taken) {
      if (taken == kBatch) {
        co_await asio::post(loops.front(), asio::use_awaitable);
        taken = 0;
      }
      error_code ec;
      ServerSocket socket = acceptor.accept(loops[next], ec);
      if (ec == asio::error::would_block) {
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
        if (waited) co_return NetError("accept", port, "accept", waited);
        taken = 0;
        continue;
      }
      if (ec) {
        if (!IsTemporary(ec)) co_return NetError("accept", port, "accept", ec);
        pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, 5ms), kMaxPause);
        timer.expires_after(pause);
        co_await timer.async_wait(kNoThrow);
        continue;
      }
      pause = {};
      asio::co_spawn(loops[next], ServeConnection(std::move(socket), h), asio::detached);
      next = (next + 1) % loops.size();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::Listen(std::uint16_t port, Handler h) {
  auto impl = std::make_unique<Impl>(std::move(h));
  // A loop opens its own descriptors (epoll, eventfd, timerfd) on first use. Open them now, so
  // that running short of descriptors is a failure to listen rather than a fault mid-serve.
  try {
    for (auto& loop : impl->loops) asio::steady_timer{loop};
  } catch (const boost::system::system_error& e) {
    return NetError("listen", port, "epoll_create", e.code());
  }
  auto& a = impl->acceptor;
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
  return Server(std::move(impl));
}

std::uint16_t Server::Port() const { return impl_->port; }

Error Server::Serve() {
  auto& loops = impl_->loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  work.reserve(loops.size());
  for (auto& loop : loops) work.push_back(asio::make_work_guard(loop));

  Error failure;
  asio::co_spawn(loops.front(), impl_->Accept(), [&](const std::exception_ptr& e, Error err) {
    failure = std::move(err);
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        failure.message = NetContext("accept", impl_->port) + ": " + x.what();
      } catch (...) {
        failure.message = NetContext("accept", impl_->port) + ": unknown exception";
      }
    }
    for (auto& loop : loops) loop.stop();
  });

  std::vector<std::jthread> threads;
  threads.reserve(loops.size());
  const auto& cpus = impl_->cpus;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([&loop = loops[i], cpu = cpus[i]] {
      PinTo(cpu);
      loop.run();
    });
  }
  if (!cpus.empty()) PinTo(cpus.front());
  loops.front().run();
  return failure;
}

Error ListenAndServe(std::uint16_t port, Handler h) {
  auto srv = Server::Listen(port, std::move(h));
  if (!srv) return srv.error();
  return srv->Serve();
}

}  // namespace platform::http
