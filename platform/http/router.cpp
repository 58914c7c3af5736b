#include "platform/http/router.hpp"

#include <cstdint>
#include <cstring>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "platform/http/clean_path.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

// Whether `a` and `b`, of `n` bytes each, hold the same bytes: a route is a few words, compared
// with loads of its size rather than a call.
bool SameBytes(const char* a, const char* b, std::size_t n) {
  const auto differ = [&]<typename Word>(Word /*type*/, std::size_t at) {
    Word x = 0;
    Word y = 0;
    std::memcpy(&x, a + at, sizeof(Word));
    std::memcpy(&y, b + at, sizeof(Word));
    return x != y;
  };
  if (n >= 8) {
    for (std::size_t at = 0; at + 8 < n; at += 8) {
      if (differ(std::uint64_t{}, at)) return false;
    }
    return !differ(std::uint64_t{}, n - 8);
  }
  if (n >= 4) return !differ(std::uint32_t{}, 0) && !differ(std::uint32_t{}, n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Answers a path that is not in canonical form with a 307 to the cleaned one, keeping the query;
// apart, so that serving a clean path sets up nothing of it.
[[gnu::noinline]] void RedirectToClean(ResponseWriter& w, const Request& r) {
  std::string location = boost::urls::encode(CleanPath(r.path), boost::urls::pchars + '/');
  if (!r.query.empty()) location.append("?").append(r.query);
  w.Header().set(bhttp::field::location, location);
  w.WriteHeader(bhttp::status::temporary_redirect);
}

// Answers a path that no route takes.
[[gnu::noinline]] void NotFound(ResponseWriter& w) {
  w.WriteHeader(bhttp::status::not_found);
  w.Write("404 page not found\n");
}

}  // namespace

void Router::Handle(const std::string& pattern, Handler h) {
  if (pattern == "/") {
    catch_all_ = std::move(h);
    return;
  }
  for (Route& route : exact_) {
    if (route.pattern == pattern) {
      route.handler = std::move(h);
      return;
    }
  }
  exact_.push_back({pattern, IsCleanPath(pattern), std::move(h)});
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // A path that a pattern matches is as clean as the pattern, which was judged once.
  for (const Route& route : exact_) {
    if (route.pattern.size() == r.path.size() &&
        SameBytes(route.pattern.data(), r.path.data(), r.path.size())) {
      if (!route.clean) return RedirectToClean(w, r);
      return route.handler(w, r);
    }
  }
  if (!IsCleanPath(r.path)) return RedirectToClean(w, r);
  if (!catch_all_) return NotFound(w);
  catch_all_(w, r);
}

}  // namespace platform::http
