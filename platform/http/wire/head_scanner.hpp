#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>  // which Beast's status header uses without including it
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace platform::http {

// What a request head may hold. Past either limit it is refused, so that an unfinished head
// holds no more than the bytes it has sent.
inline constexpr std::size_t kHeadLimit = 64 * 1024;  // request line and fields, with their CRLFs
inline constexpr std::size_t kFieldLimit = 100;       // field lines

// Judges the bytes of a request head as they arrive, each byte once and in order, against the
// grammar of RFC 9112 sections 2.2, 3 and 5, so that the verdict on a head never depends on how
// the network cut it into reads:
//
//   *( CRLF ) method SP request-target SP HTTP-version CRLF *( field-line CRLF ) CRLF
//
// Empty lines before the request line are skipped (section 2.2); a CR without its LF and an LF
// without its CR end no line and are refused, as are whitespace that starts a line (obsolete
// folding, section 5.2, or before the first field, section 2.2), whitespace around the parts of
// the request line (section 3), and any byte that its place does not allow. A version other
// than 1.x is refused once its line has ended (RFC 9110 section 15.6.6). What the grammar cannot
// settle (the target's URI syntax, Host, framing) is judged on the whole head afterwards.
class HeadScanner {
 public:
  enum class Verdict : std::uint8_t { kIncomplete, kComplete, kRefused };

  // Judges the bytes of `head` that earlier calls have not seen. `head` begins where the request
  // does, after what TakeSkipped returned, and holds at least the bytes of earlier calls.
  Verdict Scan(std::string_view head);

  // The empty lines before the request line judged so far, which the caller drops from the
  // front of what it passes to Scan; returns their size.
  std::size_t TakeSkipped();

  // After kComplete: the size of the head, its final CRLF included, and where the minor digit of
  // its version stands.
  [[nodiscard]] std::size_t size() const { return pos_; }
  [[nodiscard]] std::size_t minor_version_at() const { return minor_at_; }
  // After kRefused: the status that answers it.
  [[nodiscard]] boost::beast::http::status refusal() const { return refusal_; }

 private:
  enum class State : std::uint8_t {
    kBeforeRequest,
    kEmptyLineLf,
    kMethod,
    kTargetStart,
    kTarget,
    kVersion,
    kRequestLineCr,
    kRequestLineLf,
    kFieldStart,
    kFieldName,
    kFieldValue,
    kFieldLf,
    kHeadLf,
    kDone,
  };

  Verdict Refuse(boost::beast::http::status s);
  // The status for a head that grew past kHeadLimit in `state`.
  [[nodiscard]] static boost::beast::http::status OverLimit(State state);

  State state_ = State::kBeforeRequest;
  std::size_t pos_ = 0;      // bytes judged
  std::size_t skipped_ = 0;  // of them, empty lines before the request line
  std::size_t fields_ = 0;
  std::uint8_t version_len_ = 0;  // bytes of the version judged
  char major_ = 0;
  std::size_t minor_at_ = 0;
  boost::beast::http::status refusal_ = boost::beast::http::status::unknown;
};

}  // namespace platform::http
