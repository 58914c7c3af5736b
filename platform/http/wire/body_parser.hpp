#pragma once

#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/handler.hpp"

namespace platform::http {

// How a request's body is framed (RFC 9112 section 6.3), as its judged head says.
struct BodyFraming {
  enum class Kind : std::uint8_t { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // of a kLength body
};

// A request body that is framed by the parser and dropped as it arrives: the server answers no
// request from its body, but must read each one whole to find the next request.
struct DiscardedBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& /*header*/, value_type& /*body*/) {}

    void init(const boost::optional<std::uint64_t>& /*length*/, boost::system::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

// Frames a body, its chunks and trailers by the same rules as the rest of the wire, and drops
// it.
using BodyParser = boost::beast::http::parser<true, DiscardedBody, Allocator>;

// Readies `parser` for a body framed as `f`, which is not kNone. Beast's parser frames a body only
// after a head of its own, so it is shown a head that says only how the body is framed: the
// request's own head has been judged already. Returns the parser's error, were it to refuse that
// head.
[[nodiscard]] boost::system::error_code StartBody(BodyParser& parser, BodyFraming f);

}  // namespace platform::http
