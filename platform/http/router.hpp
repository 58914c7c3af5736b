#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/container/flat_map.hpp>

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
  // Routes are few: a sorted table is searched in a few comparisons, with no hash of the path.
  // std::less<> lets a lookup by string_view find a std::string key without building one.
  boost::container::flat_map<std::string, Handler, std::less<>> exact_;
  Handler catch_all_;
};

}  // namespace platform::http
