#include "platform/http/request_target.hpp"

#include <boost/url/parse.hpp>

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
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                     : boost::urls::parse_absolute_uri(target);
  if (!url) return BadTarget(target);
  RequestTarget t{url->path(), url->encoded_query()};
  if (t.path.empty()) t.path = "/";
  return t;
}

}  // namespace platform::http
