#include "platform/http/request_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

namespace platform::http {

namespace bhttp = boost::beast::http;

namespace {

Error BadTarget(std::string_view target) {
  return {make_error_code(boost::system::errc::invalid_argument),
          "malformed request target: " + std::string(target)};
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view target, bhttp::verb method) {
  if (method == bhttp::verb::connect) {
    if (!boost::urls::parse_authority(target)) return BadTarget(target);
    return RequestTarget{};
  }
  if (target == "*") {
    if (method != bhttp::verb::options) return BadTarget(target);
    return RequestTarget{};
  }
  const bool origin = target.starts_with('/');
  auto url =
      origin ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!url) return BadTarget(target);
  if (!origin) {
    // Only an http URI with a host names a resource of this server (RFC 9110 section 4.2.1);
    // an https one cannot arrive over plain TCP (section 7.4).
    if (url->scheme_id() == boost::urls::scheme::https) {
      return Error{make_error_code(boost::system::errc::protocol_not_supported),
                   "https request target over plain TCP: " + std::string(target)};
    }
    if (url->scheme_id() != boost::urls::scheme::http || url->encoded_host().empty()) {
      return BadTarget(target);
    }
  }
  RequestTarget t{url->path(), url->encoded_query()};
  // A decoded NUL would cut the path short for anything that takes it as a C string.
  if (t.path.find('\0') != std::string::npos) return BadTarget(target);
  if (t.path.empty()) t.path = "/";
  return t;
}

}  // namespace platform::http
