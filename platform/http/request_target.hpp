#pragma once

#include <memory_resource>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>

#include "platform/http/handler.hpp"

namespace platform::http {

struct RequestTarget {
  TargetForm form;
  std::string_view path;   // percent-decoded; empty for the authority and asterisk forms
  std::string_view query;  // a view into the target, still percent-encoded
};

// Parses a request target in the form that `method` allows (RFC 9112 section 3.2): the
// authority form only with CONNECT, the asterisk form only with OPTIONS, otherwise the origin or
// the absolute form of an http URI with a host and no userinfo (RFC 9110 section 4.2.4); an
// absolute form with an empty path has the path "/". The path is a view into `target` when it
// needs no decoding, else into `decoded`. Refuses with 421 an https URI, which cannot arrive
// over plain TCP, and with 400 a target that is none of these or whose path decodes to a NUL.
[[nodiscard]] boost::system::result<RequestTarget, boost::beast::http::status> ParseRequestTarget(
    std::string_view target, boost::beast::http::verb method, std::pmr::string& decoded);

}  // namespace platform::http
