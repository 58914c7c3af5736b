#pragma once

#include <cstdint>
#include <memory>

#include "platform/error/error.hpp"
#include "platform/http/handler.hpp"

namespace platform::http {

// An HTTP/1.1 server over plain TCP, with no read, write or idle time-outs.
class Server {
 public:
  // Binds every interface on `port` (0 picks a free one): one dual-stack IPv6 socket, or IPv4
  // alone where the host has no IPv6. Fails with the system's reason in the form
  // "listen tcp :8080: bind: address already in use".
  [[nodiscard]] static Result<Server> Listen(std::uint16_t port, Handler h);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  [[nodiscard]] std::uint16_t Port() const;

  // Serves until accepting fails for good, on one event loop per CPU that the process may run
  // on, each loop with connections of its own. Accept failures that pass (descriptors running
  // out, a connection aborted before it was taken) are waited out with a growing pause.
  // Returns only with the failure that ended it.
  [[nodiscard]] Error Serve();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listen, then Serve.
[[nodiscard]] Error ListenAndServe(std::uint16_t port, Handler h);

}  // namespace platform::http
