// morv: serves the share page at every path but "/check", and the file endpoint at "/check".

#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/errx/errx.hpp"
#include "platform/http/server.hpp"

namespace {

// The server listens here on every interface, and the start-up line names it: one constant, so
// the two cannot disagree.
constexpr std::uint16_t kPort = 8080;

}  // namespace

int main(int argc, char* argv[]) {
  // A reader that hangs up, on a socket or on standard output, must not end the process: the
  // failed write is reported to whoever made it.
  std::signal(SIGPIPE, SIG_IGN);

  // argc is 0 when even the program name is missing.
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  std::optional<std::string_view> fp;
  for (std::string_view v : args.subspan(args.empty() ? 0 : 1)) {
    if (v.starts_with('-')) continue;
    fp = v;
    break;
  }
  if (!fp) {
    errx::Error("not enough arguments. Expected 1 positional");
    return 0;
  }

  auto srv = app::New();
  errx::Log("starting server at http://127.0.0.1:" + std::to_string(kPort));
  errx::FatalPerror(platform::http::ListenAndServe(kPort, std::move(srv)));
}
