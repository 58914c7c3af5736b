#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/refusal.hpp"

namespace platform::http {

// Screens the raw bytes of a request head for what Beast's parser lets through or refuses
// where the server must decide otherwise. `unread` starts where the request starts.

// The number of bytes of empty lines before the request line, which a server should ignore
// (RFC 9112 section 2.2).
[[nodiscard]] std::size_t LeadingEmptyLines(std::string_view unread);

// Whether the part of a request head in `unread`, which starts at a line start, holds a line
// that begins with whitespace, obsolete line folding (RFC 9112 section 5.2) or whitespace
// before the first field (section 2.2), both refused rather than unfolded; or a line ended by a
// bare LF, which this server does not take for a line end (section 2.2 lets it choose). The
// parser keeps a field until it has seen the byte after its line end, so a fold is always still
// unread.
[[nodiscard]] bool HasForbiddenLineBreak(std::string_view unread);

// Rewrites an HTTP/1.x version above 1.1 in a whole request line to "HTTP/1.1", so that it is
// served as the highest minor version the server speaks (RFC 9110 section 2.5). Returns whether
// it changed anything.
bool LowerMinorVersion(std::span<char> unread);

// Whether the first line of `unread` is whole but too short after its second space to hold a
// version, which the parser would wait on for more bytes instead of refusing.
[[nodiscard]] bool HasShortVersion(std::string_view unread);

// For a request line that the parser refused for its version: 505 for a well-formed version that
// is not 1.x (RFC 9110 section 15.6.6), 400 for a malformed one.
[[nodiscard]] boost::beast::http::status VersionRefusal(std::string_view unread);

// The bytes of `b` that no one has taken yet, as text.
inline std::string_view Unread(const boost::beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.data().size()};
}

// Reads the head of the next request of a connection into `parser`, screened as above, and no
// more than `limit` bytes of it: the parser's own limit holds for what it has not yet taken, and
// it takes the head a line at a time. The errors are the stream's, Beast's, bad_version for a
// version that VersionRefusal judges, and end_of_stream when the client closed between requests.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> ReadRequestHead(Stream& s,
                                                                  boost::beast::flat_buffer& b,
                                                                  RequestParser& parser,
                                                                  std::size_t limit) {
  namespace bhttp = boost::beast::http;
  std::size_t taken = 0;
  for (;;) {
    if (!parser.got_some()) b.consume(LeadingEmptyLines(Unread(b)));
    if (b.size() > 0) {
      // The parser takes the request line once it is whole, and sets the target then.
      if (parser.get().target().empty()) {
        LowerMinorVersion({static_cast<char*>(b.data().data()), b.data().size()});
      }
      if (HasForbiddenLineBreak(Unread(b))) co_return bhttp::error::bad_value;
      boost::system::error_code ec;
      const std::size_t used = parser.put(b.data(), ec);
      taken += used;
      b.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      const bool done = parser.is_header_done();
      if (taken + (done ? 0 : b.size()) > limit) co_return bhttp::error::header_limit;
      if (done) co_return boost::system::error_code{};
      if (parser.get().target().empty() && HasShortVersion(Unread(b))) {
        co_return bhttp::error::bad_version;
      }
    }
    auto [ec, n] = co_await s.async_read_some(b.prepare(boost::beast::read_size(b, 64 * 1024)),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    b.commit(n);
    if (ec == boost::asio::error::eof) {
      co_return parser.got_some() || b.size() > 0 ? bhttp::error::partial_message
                                                  : bhttp::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

}  // namespace platform::http
