#include "platform/http/wire/request_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

namespace platform::http {

namespace bhttp = boost::beast::http;

boost::system::result<RequestTarget, bhttp::status> ParseTargetThroughUrl(
    std::string_view target, bhttp::verb method, std::pmr::string& decoded) {
  constexpr auto kBad = bhttp::status::bad_request;
  if (method == bhttp::verb::connect) {
    if (!boost::urls::parse_authority(target)) return kBad;
    return RequestTarget{Answerer::kTunnel, {}, {}};
  }
  if (target == "*") {
    if (method != bhttp::verb::options) return kBad;
    return RequestTarget{Answerer::kServer, {}, {}};
  }
  const bool origin = target.starts_with('/');
  auto url =
      origin ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!url) return kBad;
  if (!origin) {
    // Only an http URI with a host names a resource of this server (RFC 9110 section 4.2.1);
    // an https one cannot arrive over plain TCP (section 7.4).
    if (url->scheme_id() == boost::urls::scheme::https) return bhttp::status::misdirected_request;
    if (url->scheme_id() != boost::urls::scheme::http || url->encoded_host().empty() ||
        url->has_userinfo()) {
      return kBad;
    }
  }
  decoded.clear();
  url->encoded_path().decode({}, boost::urls::string_token::assign_to(decoded));
  // A decoded NUL would cut the path short for anything that takes it as a C string.
  if (decoded.find('\0') != std::string::npos) return kBad;
  if (decoded.empty()) decoded.push_back('/');
  return RequestTarget{Answerer::kHandler, decoded, url->encoded_query()};
}

}  // namespace platform::http
