/*
 * Builds the application's handler by registering two routes on a router and moving it into the
 * returned closure.
 */
#include "internal/app/app.hpp"

#include "internal/handlers/handlers.hpp"
#include "platform/http/router.hpp"

namespace app {

platform::http::Handler New() {
  platform::http::Router mux;

  handlers::ShareData share;
  // Captured by copy, since the local record is gone once New returns.
  mux.Handle("/", [share](auto& w, const auto& r) { share.Handler(w, r); });

  handlers::FileData file;
  mux.Handle("/check", [file](auto& w, const auto& r) { file.Handler(w, r); });

  return [mux = std::move(mux)](auto& w, const auto& r) { mux.ServeHTTP(w, r); };
}

}  // namespace app
