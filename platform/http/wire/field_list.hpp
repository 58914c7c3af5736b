#pragma once

#include <optional>
#include <string_view>

namespace platform::http {

// An element of a field's comma-separated list. Its views point into the field value.
struct ListElement {
  std::string_view name;  // a token, in the case it came in
  // After "=", as written: a token, or a quoted-string with its quotes and escapes.
  std::optional<std::string_view> value;
  // From the first ";" to the end of the last parameter, as written; empty when there are none.
  std::string_view parameters;
};

// Reads the elements of a field's list, one at a time and without allocating, as RFC 9110
// section 5.6.1 has lists: OWS around the commas, empty elements skipped. Every element is read
// by the one grammar that covers the lists a server judges:
//
//   element   = token [ "=" ( token / quoted-string ) ] *( OWS ";" OWS parameter )
//   parameter = token BWS "=" BWS ( token / quoted-string )
//
// with quoted-string as section 5.6.4 has it, quoted-pairs included. The element's own value is
// Expect's (section 10.1.1); the parameters are those of transfer codings (RFC 9112 section 6.1).
// A caller whose field allows neither refuses an element that has them. Reading stops at the
// first byte the grammar does not allow, and the list is then malformed: a reader that skipped
// such a byte would judge a value the client did not send.
class FieldList {
 public:
  explicit FieldList(std::string_view value) : rest_(value) {}

  // The next element, or nothing at the end of the list or where it breaks the grammar.
  [[nodiscard]] std::optional<ListElement> Next();

  // Whether reading stopped on a byte that the grammar does not allow.
  [[nodiscard]] bool malformed() const { return malformed_; }

 private:
  std::string_view rest_;
  bool malformed_ = false;
};

}  // namespace platform::http
