#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <ostream>  // which Beast's status header uses without including it
#include <span>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>

namespace platform::http {

// What a request head may hold. Past either limit it is refused, so that an unfinished head
// holds no more than the bytes it has sent.
inline constexpr std::size_t kHeadLimit = 64 * 1024;  // request line and fields, with their CRLFs
inline constexpr std::size_t kFieldLimit = 100;       // field lines

// A part of a head: where it begins, counted from the head's first byte, and its size. A head is
// at most kHeadLimit bytes, so 16 bits hold either.
struct Span {
  std::uint16_t at = 0;
  std::uint16_t size = 0;

  [[nodiscard]] std::string_view In(std::string_view head) const { return head.substr(at, size); }
};
static_assert(kHeadLimit <= 0x10000);

// A field line: its name, and its value without the whitespace around it (RFC 9112 section 5).
struct FieldLine {
  Span name;
  Span value;
};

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
// settle (the target's URI syntax, Host, framing) is judged on the whole head afterwards, from
// the parts that the scanner notes as it passes them: the method, the target, the version and
// each field line.
class HeadScanner {
 public:
  enum class Verdict : std::uint8_t { kIncomplete, kComplete, kRefused };

  // The field lines noted past those of a typical head draw on `memory`.
  explicit HeadScanner(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : fields_(FieldLines::allocator_type(std::pmr::polymorphic_allocator<FieldLine>(memory))) {}

  // Judges the bytes of `head` that earlier calls have not seen. `head` begins where the request
  // does, after what TakeSkipped returned, and holds at least the bytes of earlier calls.
  Verdict Scan(std::string_view head);

  // The empty lines before the request line judged so far, which the caller drops from the
  // front of what it passes to Scan; returns their size.
  std::size_t TakeSkipped();

  // After kComplete: the size of the head, its final CRLF included, and its parts, as spans of
  // the head. The method is noted once it has ended, so that a refused head has it too, or
  // none when refused before.
  [[nodiscard]] std::size_t size() const { return pos_; }
  [[nodiscard]] Span method() const { return method_; }
  [[nodiscard]] Span target() const { return target_; }
  [[nodiscard]] char minor_version() const { return minor_; }  // a digit
  [[nodiscard]] std::span<const FieldLine> fields() const { return fields_; }
  // After kRefused: the status that answers it.
  [[nodiscard]] boost::beast::http::status refusal() const { return refusal_; }

 private:
  // A typical head's field lines fit in the scanner, which then takes no memory for them.
  using FieldLines =
      boost::container::small_vector<FieldLine, 16, std::pmr::polymorphic_allocator<FieldLine>>;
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

  // Judges a head that has arrived whole by the grammar of the byte loop, in one pass without
  // its states. True when the head is complete and well-formed, its parts noted as the loop
  // notes them; false, nothing noted, for anything else, which the loop then judges.
  bool ScanWhole(std::string_view head);
  // Judges the bytes of `head` not yet seen one at a time, from the state the earlier ones left:
  // the rule for every head.
  Verdict ScanBytes(std::string_view head);
  Verdict Refuse(boost::beast::http::status s);
  // Notes a field line; the rare head with more lines than the scanner holds takes memory for
  // them out of line.
  FieldLine& AddField();
  [[gnu::noinline]] void AddFieldPastRoom();
  // Ends the value of the field line being judged at `end` of `head`, trimmed of whitespace.
  void NoteValueEnd(const char* head, std::uint16_t end);
  // The status for a head that grew past kHeadLimit in `state`.
  [[nodiscard]] static boost::beast::http::status OverLimit(State state);

  State state_ = State::kBeforeRequest;
  std::size_t pos_ = 0;           // bytes judged
  std::size_t skipped_ = 0;       // of them, empty lines before the request line
  std::uint8_t version_len_ = 0;  // bytes of the version judged
  char major_ = 0;
  char minor_ = 0;
  boost::beast::http::status refusal_ = boost::beast::http::status::unknown;
  Span method_;
  Span target_;
  FieldLines fields_;
};

}  // namespace platform::http
