#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::http {

// Routes requests by path. The pattern "/" matches every path that no other pattern takes; any
// other pattern matches exactly its own path. The more specific pattern wins whatever the order
// of registration.
class Router {
 public:
  // Registers `h` for `pattern`; a second registration of a pattern replaces the first.
  void Handle(const std::string& pattern, Handler h);

  // Answers a path that is not in canonical form (see CleanPath) with a 307 redirect to the
  // cleaned path, keeping the query. Otherwise calls the matching handler, or answers 404 when
  // none matches.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    bool clean;  // IsCleanPath: so is the path that the pattern matches
    Handler handler;
  };
  // Routes are few: each is compared with the path, by size first, with no hash and no order.
  std::vector<Route> exact_;
  Handler catch_all_;
};

}  // namespace platform::http
