#pragma once

// For tests: lets Beast's in-memory test stream stand in for a socket in a connection.

#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "platform/http/loop/readiness.hpp"

namespace platform::http {

template <>
struct Readiness<boost::beast::test::stream> {
  using Stream = boost::beast::test::stream;

  static constexpr std::size_t kRecordBytes = 0;

  // The stream's own reads block on an empty buffer, so an empty one is read as nothing yet.
  template <class Buffers>
  static std::size_t ReadNow(Stream& s, const Buffers& b, boost::system::error_code& ec) {
    if (s.buffer().size() == 0) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    return s.read_some(b, ec);
  }

  template <class Buffers>
  static std::size_t WriteNow(Stream& s, const Buffers& b, boost::system::error_code& ec) {
    return s.write_some(b, ec);
  }

  // A read tells whether anything came.
  static bool MayHaveArrived(Stream& /*s*/) { return true; }

  // The stream cannot wait without reading, so it reads one byte into the buffer.
  template <class Buffer, class Handler>
  static void WaitReadable(Stream& s, Buffer& b, Handler&& h) {
    s.async_read_some(b.prepare(1), [&b, h = std::forward<Handler>(h)](boost::system::error_code ec,
                                                                       std::size_t n) mutable {
      b.commit(n);
      std::move(h)(ec);
    });
  }

  // The stream takes a write at once, if only a part of it: it is always writable.
  template <class Handler>
  static void WaitWritable(Stream& s, Handler&& h) {
    boost::asio::post(s.get_executor(),
                      boost::asio::append(std::forward<Handler>(h), boost::system::error_code{}));
  }

  // The stream's close ends what it sends: its peer reads the end, and may still write to it.
  static void HalfClose(Stream& s) { s.close(); }
  static void Cancel(Stream& s) { s.close(); }
  static void Close(Stream& s) { s.close(); }
  static bool HasArrived(Stream& s) { return s.buffer().size() > 0; }
  // What it writes is in its peer's buffer at once.
  static bool HasUnsent(Stream& /*s*/) { return false; }
  static std::string Peer(const Stream& /*s*/) { return "in-memory peer"; }
};

}  // namespace platform::http
