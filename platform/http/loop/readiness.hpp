#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/loop/fault_log.hpp"
#include "platform/http/loop/polled_socket.hpp"

namespace platform::http {

// How a connection meets its stream beyond reading and writing with a wait: reads and writes that
// take only what the stream can do at once, a wait for the stream to become readable, and the
// ways to end it. One specialisation per stream type, so that every stream takes the same paths
// through the connection. ReadNow and WriteNow go around Asio, so they are for a direction in
// which no Asio operation on the stream is pending: one would find its bytes taken, or its own
// mixed with these.
//
//   static std::size_t ReadNow(Stream&, buffers, error_code&);   would_block when nothing came
//   static std::size_t WriteNow(Stream&, buffers, error_code&);  would_block when full
//   static void WaitReadable(Stream&, buffer, handler(error_code));  the connection's buffer:
//       a stream that cannot wait without reading leaves what it read there
//   static void WaitWritable(Stream&, handler(error_code));
//   static void HalfClose(Stream&);                              no more data to the peer
//   static void Cancel(Stream&);                                 ends the operations under way
//   static void Close(Stream&);                                  that, and frees the descriptor
//   static bool MayHaveArrived(Stream&);                        false once a read took all there
//       was, until more may have come: a wait needs no read before it then
//   static bool HasArrived(Stream&);                             bytes or the end are there to read
//   static bool HasUnsent(Stream&);                              written bytes the peer has yet to
//       take
//   static std::string Peer(const Stream&);                      for a log line
//   static constexpr std::size_t kRecordBytes;                   what the loop keeps beside the
//       stream for it while it is open
template <class Stream>
struct Readiness;

template <>
struct Readiness<PolledSocket> {
  using Socket = PolledSocket;

  // The poller's record of the socket is part of it.
  static constexpr std::size_t kRecordBytes = 0;

  // A read that leaves nothing behind, or takes less than it had room for, tells the poller so:
  // what comes next is an event of its own.
  template <class Buffers>
  static std::size_t ReadNow(Socket& s, const Buffers& b, boost::system::error_code& ec) {
    Pieces p(b);
    const std::size_t n = Retry(ec, [&] {
      return p.count == 1 ? ::recv(s.native_handle(), p.iov[0].iov_base, p.iov[0].iov_len, kRead)
                          : ::recvmsg(s.native_handle(), p.Message(), kRead);
    });
    if (!ec && n == 0 && p.count > 0) ec = boost::asio::error::eof;
    if (ec ? ec == boost::asio::error::would_block : n < p.bytes) s.watched().ReadAll();
    return n;
  }

  template <class Buffers>
  static std::size_t WriteNow(Socket& s, const Buffers& b, boost::system::error_code& ec) {
    Pieces p(b);
    const std::size_t n = Retry(ec, [&] {
      return p.count == 1 ? ::send(s.native_handle(), p.iov[0].iov_base, p.iov[0].iov_len, kWrite)
                          : ::sendmsg(s.native_handle(), p.Message(), kWrite);
    });
    if (ec ? ec == boost::asio::error::would_block : n < p.bytes) s.watched().Filled();
    return n;
  }

  // Whether a read may find something: not once a read has taken all there was, until the
  // poller sees more come.
  static bool MayHaveArrived(Socket& s) { return s.watched().MayRead(); }

  // Holds nothing but the wait: the buffer stays empty.
  template <class Buffer, class Handler>
  static void WaitReadable(Socket& s, Buffer& /*b*/, Handler&& h) {
    s.Wait(Watched::For::kReading, std::forward<Handler>(h));
  }

  template <class Handler>
  static void WaitWritable(Socket& s, Handler&& h) {
    s.Wait(Watched::For::kWriting, std::forward<Handler>(h));
  }

  static void HalfClose(Socket& s) { ::shutdown(s.native_handle(), SHUT_WR); }
  static void Cancel(Socket& s) { s.watched().Cancel(); }
  static void Close(Socket& s) { s.Close(); }

  static bool HasArrived(Socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  static bool HasUnsent(Socket& s) {
    int queued = 0;
    return ::ioctl(s.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0;
  }

  static std::string Peer(const Socket& s) {
    boost::asio::ip::tcp::endpoint ep;
    socklen_t size = static_cast<socklen_t>(ep.capacity());
    if (::getpeername(s.native_handle(), ep.data(), &size) != 0) return "unknown peer";
    ep.resize(size);
    return PeerAddress(ep);
  }

 private:
  static constexpr int kRead = MSG_DONTWAIT;
  static constexpr int kWrite = MSG_DONTWAIT | MSG_NOSIGNAL;

  // The first buffers of a sequence, the empty ones left out, as the system takes them. A call
  // on one buffer costs the kernel less than one on a message of several.
  struct Pieces {
    static constexpr std::size_t kMax = 8;

    // Left unset past `count`, which a call on every request would pay for.
    template <class Buffers>
    explicit Pieces(const Buffers& b) {  // NOLINT(cppcoreguidelines-pro-type-member-init)
      for (auto it = boost::asio::buffer_sequence_begin(b);
           it != boost::asio::buffer_sequence_end(b) && count < kMax; ++it) {
        const boost::asio::const_buffer piece(*it);
        if (piece.size() > 0) {
          iov[count++] = {const_cast<void*>(piece.data()), piece.size()};
          bytes += piece.size();
        }
      }
    }

    msghdr* Message() {
      message = {};
      message.msg_iov = iov.data();
      message.msg_iovlen = count;
      return &message;
    }

    std::array<iovec, kMax> iov;
    std::size_t count = 0;
    std::size_t bytes = 0;
    msghdr message;
  };

  // Makes the call again while a signal interrupts it: the bytes it moved, or would_block, or
  // the system's error.
  template <class Call>
  static std::size_t Retry(boost::system::error_code& ec, Call call) {
    for (;;) {
      const ssize_t n = call();
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        ec.assign(errno, boost::asio::error::get_system_category());
        return 0;
      }
    }
  }
};

}  // namespace platform::http
