#pragma once

#include <cstdint>
#include <memory>

#include "platform/error/error.hpp"
#include "platform/http/handler.hpp"

namespace platform::http {

// An HTTP/1.1 server over plain TCP, with no read, write or idle time-outs: the only time limit
// on a connection bounds how long one that the server closes goes on reading its client.
class Server {
 public:
  // Binds every interface on `port` (0 picks a free one): one dual-stack IPv6 socket, or IPv4
  // alone where the host has no IPv6. Fails with the system's reason in the form
  // "listen tcp :8080: bind: address already in use". Raises the process's soft limit on open
  // descriptors to the hard one first.
  [[nodiscard]] static Result<Server> Listen(std::uint16_t port, Handler h);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  [[nodiscard]] std::uint16_t Port() const;

  // Serves until accepting fails for good, on one event loop per CPU that the process may run
  // on, each taking connections of its own. A failure of accept that concerns one connection is
  // passed over; when descriptors or memory run short, or what the connections hold passes its
  // bound, the connections that have waited longest on their clients are closed to make room
  // (see Room), and standard error says so at most once a second. Returns only with the failure
  // that ended it, or that of a loop thread that could not be started.
  [[nodiscard]] Error Serve();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listen, then Serve.
[[nodiscard]] Error ListenAndServe(std::uint16_t port, Handler h);

}  // namespace platform::http
