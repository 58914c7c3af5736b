#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

#include "platform/error/error.hpp"

namespace platform::http {

struct RequestTarget {
  std::string path;        // percent-decoded; empty for the authority and asterisk forms
  std::string_view query;  // a view into the target, still percent-encoded
};

// Parses a request target in the form that `method` allows (RFC 9112 section 3.2): the
// authority form only with CONNECT, the asterisk form only with OPTIONS, otherwise the origin or
// the absolute form of an http URI with a host; an absolute form with an empty path has the path
// "/". Fails with protocol_not_supported for an https URI, which cannot arrive over plain TCP,
// and with invalid_argument when the target is none of these or its path decodes to a NUL.
[[nodiscard]] Result<RequestTarget> ParseRequestTarget(std::string_view target,
                                                       boost::beast::http::verb method);

}  // namespace platform::http
