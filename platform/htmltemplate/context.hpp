#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::htmltemplate {

// Follows the literal text of a template as the HTML tokenizer (WHATWG HTML, "Tokenization")
// would, far enough to tell what an action printed at a given point would become: element
// text, text of a <title> or <textarea>, a quoted attribute value, or something that is not
// escaped for. Printing an escaped value never moves the tokenizer, because the escaper
// leaves no '<' and no quote, so the text of actions is skipped rather than read.
class HtmlContext {
 public:
  explicit HtmlContext(std::string_view text) : text_(text) {}

  // Reads the text from the current position up to `end`.
  void Scan(std::size_t end);
  // Moves to `pos` without reading what lies between (the text of an action).
  void Skip(std::size_t pos) { pos_ = pos; }

  // Whether an action at the current position is escaped for.
  [[nodiscard]] bool Escapes() const;
  // Where the current position is, for the message that refuses an action there, as in
  // "inside a <script> element".
  [[nodiscard]] std::string Where() const;

 private:
  enum class State : std::uint8_t {
    kText,
    kTagOpen,
    kEndTagOpen,
    kTagName,
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kAttrValueDouble,
    kAttrValueSingle,
    kAttrValueUnquoted,
    kAfterAttrValueQuoted,
    kSelfClosing,
    kMarkupOpen,
    kMarkupOpenDash,
    kDeclaration,
    kCommentStart,
    kCommentStartDash,
    kComment,
    kCommentEndDash,
    kCommentEnd,
    kCommentEndBang,
    kRcdata,
    kRawText,
    kPlaintext,
    kRawLessThan,
    kRawEndTagName,
    kScriptEscapeStart,
    kScriptEscapeStartDash,
    kScriptEscaped,
    kScriptEscapedDash,
    kScriptEscapedDashDash,
    kScriptEscapedLessThan,
    kScriptDoubleEscapeStart,
    kScriptDoubleEscaped,
    kScriptDoubleEscapedDash,
    kScriptDoubleEscapedDashDash,
    kScriptDoubleEscapedLessThan,
    kScriptDoubleEscapeEnd,
  };

  enum class AttrKind : std::uint8_t { kPlain, kUrl, kEventHandler, kStyle, kHtml };

  static AttrKind Classify(std::string_view name);
  // The kind of the attribute whose name was read last, which is the one whose value the
  // tokenizer is in. Only an action asks, so it is not worked out as each attribute is read.
  [[nodiscard]] AttrKind Attr() const;
  // The tag ends: goes to the state its element's content starts in.
  void EmitTag();
  // Matches the next letter `c` of the word `word_` (case-insensitively); on a mismatch goes to
  // `fallback_` and returns false.
  bool MatchLetter(char c);

  std::string_view text_;
  std::size_t pos_ = 0;
  State state_ = State::kText;
  // The state that a raw-text end tag candidate falls back to when it turns out to be text.
  State fallback_ = State::kText;
  bool end_tag_ = false;
  bool script_ = false;
  // The end tag that closes the current raw-text or RCDATA element (lower case), or the word
  // "script" while the script escape states look for it.
  std::string_view word_;
  std::size_t matched_ = 0;
  std::size_t tag_begin_ = 0, tag_end_ = 0;
  std::size_t attr_begin_ = 0, attr_end_ = 0;
};

}  // namespace platform::htmltemplate
