#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/result.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "platform/http/wire/byte_set.hpp"

namespace platform::http {

// Who answers a request, as its target's form says (RFC 9112 section 3.2).
enum class Answerer : std::uint8_t {
  kHandler,  // the origin or absolute form: a resource, named by a path
  kServer,   // "OPTIONS *", a question to the server itself: an empty 200 (RFC 9110 section 9.3.7)
  kTunnel,   // CONNECT: a 2xx would tell the client a tunnel is open (RFC 9110 section 9.3.6),
             // and there is none, so it is refused with 501 once the rest of the head is judged
};

struct RequestTarget {
  Answerer answerer;
  std::string_view path;   // for the handler: percent-decoded, beginning with '/'
  std::string_view query;  // for the handler: a view into the target, still percent-encoded
};

// Parses a request target in the form that `method` allows (RFC 9112 section 3.2), and so settles
// who answers it: the authority form only with CONNECT, the asterisk form only with OPTIONS,
// otherwise the origin or the absolute form of an http URI with a host and no userinfo (RFC 9110
// section 4.2.4); an absolute form with an empty path has the path "/". The path is a view into
// `target` when it needs no decoding, else into `decoded`. Refuses with 421 an https URI, which
// cannot arrive over plain TCP, and with 400 a target that is none of these or whose path decodes
// to a NUL.
//
// Inline, so that the judge of a head passes a plain target with no call: an origin form made
// only of characters that stand for themselves, as nearly every request's is, is valid and its
// path needs no decoding, which the grammar's own character sets settle without a parse.
[[nodiscard]] inline boost::system::result<RequestTarget, boost::beast::http::status>
ParseRequestTarget(std::string_view target, boost::beast::http::verb method,
                   std::pmr::string& decoded);

// ParseRequestTarget for every target but a plain origin form.
[[nodiscard]] boost::system::result<RequestTarget, boost::beast::http::status>
ParseTargetThroughUrl(std::string_view target, boost::beast::http::verb method,
                      std::pmr::string& decoded);

inline boost::system::result<RequestTarget, boost::beast::http::status> ParseRequestTarget(
    std::string_view target, boost::beast::http::verb method, std::pmr::string& decoded) {
  // CONNECT takes the authority form alone.
  if (method != boost::beast::http::verb::connect && target.starts_with('/')) {
    static constexpr ByteSet kPath(boost::urls::pchars + '/');
    static constexpr ByteSet kQuery(boost::urls::pchars + '/' + '?');
    const std::size_t q = kPath.Skip(target, 1);
    if (q == target.size()) return RequestTarget{Answerer::kHandler, target, {}};
    if (target[q] == '?' && kQuery.Skip(target, q + 1) == target.size()) {
      return RequestTarget{Answerer::kHandler, target.substr(0, q), target.substr(q + 1)};
    }
  }
  return ParseTargetThroughUrl(target, method, decoded);
}

}  // namespace platform::http
