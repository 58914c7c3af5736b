#pragma once

#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/handler.hpp"

namespace platform::http {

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

// The parser a connection reads requests with: bodies are dropped as they arrive.
using RequestParser = boost::beast::http::parser<true, DiscardedBody, Allocator>;

}  // namespace platform::http
