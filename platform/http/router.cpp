/*
 * Sends unclean paths to their clean form, and looks up the others in a table of exact paths
 * before falling back to the separately kept catch-all.
 */
#include "platform/http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "platform/http/clean_path.hpp"

namespace platform::http {

namespace bhttp = boost::beast::http;

void Router::Handle(const std::string& pattern, Handler h) {
  if (pattern == "/") {
    catch_all_ = std::move(h);
  } else {
    exact_.insert_or_assign(pattern, std::move(h));
  }
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (!IsCleanPath(r.path)) {
    // A '?' in the path becomes %3F, so it cannot start a query; '/' is added because pchars lacks
    // it and separators must stay bare.
    std::string location = boost::urls::encode(CleanPath(r.path), boost::urls::pchars + '/');
    if (!r.query.empty()) location.append("?").append(r.query);
    w.Header().set(bhttp::field::location, location);
    w.WriteHeader(bhttp::status::temporary_redirect);
    return;
  }
  if (auto it = exact_.find(r.path); it != exact_.end()) {
    it->second(w, r);
  } else if (catch_all_) {
    // Serves "/" itself too, which Handle never puts in the table.
    catch_all_(w, r);
  } else {
    w.WriteHeader(bhttp::status::not_found);
    w.Write("404 page not found\n");
  }
}

}  // namespace platform::http
