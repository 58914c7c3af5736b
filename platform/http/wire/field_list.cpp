#include "platform/http/wire/field_list.hpp"

#include <cstddef>

#include "platform/http/wire/char_classes.hpp"

namespace platform::http {

namespace {

// Reads the parts of one element from the front of a field value.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  [[nodiscard]] std::size_t at() const { return at_; }
  [[nodiscard]] bool AtEnd() const { return at_ == s_.size(); }
  [[nodiscard]] bool Peek(char c) const { return at_ < s_.size() && s_[at_] == c; }
  [[nodiscard]] std::string_view From(std::size_t begin) const {
    return s_.substr(begin, at_ - begin);
  }
  void Skip() { ++at_; }
  void Rewind(std::size_t to) { at_ = to; }

  // OWS and BWS alike (RFC 9110 section 5.6.3).
  void SkipWhitespace() {
    while (Peek(' ') || Peek('\t')) ++at_;
  }

  // token = 1*tchar; empty when there is none here.
  std::string_view Token() {
    const std::size_t begin = at_;
    while (at_ < s_.size() && Is(s_[at_], kToken)) ++at_;
    return From(begin);
  }

  // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE (RFC 9110 section 5.6.4), where
  // qdtext is any value byte but DQUOTE and the backslash, which begins a quoted-pair.
  bool QuotedString() {
    if (!Peek('"')) return false;
    for (++at_; at_ < s_.size(); ++at_) {
      const char c = s_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\' && ++at_ == s_.size()) return false;
      if (!Is(s_[at_], kValueChar)) return false;
    }
    return false;
  }

  // token / quoted-string; empty when it is neither.
  std::string_view Value() {
    const std::size_t begin = at_;
    if (Peek('"')) return QuotedString() ? From(begin) : std::string_view();
    return Token();
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<ListElement> FieldList::Next() {
  Reader r(rest_);
  // Empty elements, and the comma ending the element before.
  while (r.Peek(' ') || r.Peek('\t') || r.Peek(',')) r.Skip();
  if (r.AtEnd()) {
    rest_ = {};
    return std::nullopt;
  }
  ListElement e;
  e.name = r.Token();
  bool ok = !e.name.empty();
  if (ok && r.Peek('=')) {
    r.Skip();
    e.value = r.Value();
    ok = !e.value->empty();
  }
  std::size_t parameters = std::string_view::npos;  // where the first ";" is
  while (ok) {
    const std::size_t before = r.at();
    r.SkipWhitespace();
    if (!r.Peek(';')) {
      r.Rewind(before);
      break;
    }
    if (parameters == std::string_view::npos) parameters = r.at();
    r.Skip();
    r.SkipWhitespace();
    ok = !r.Token().empty();
    r.SkipWhitespace();
    ok = ok && r.Peek('=');
    if (!ok) break;
    r.Skip();
    r.SkipWhitespace();
    ok = !r.Value().empty();
  }
  if (parameters != std::string_view::npos) e.parameters = r.From(parameters);
  // The element must end the list or be followed by its comma.
  r.SkipWhitespace();
  if (!ok || !(r.AtEnd() || r.Peek(','))) {
    malformed_ = true;
    rest_ = {};
    return std::nullopt;
  }
  rest_.remove_prefix(r.at());
  return e;
}

}  // namespace platform::http
