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
  // The tokenizer's states, named as in the standard where it has the same state. Its comment
  // less-than sign states are left out: they only tell parse errors apart.
  enum class State : std::uint8_t {
    kData,
    kRcdata,
    kRawText,
    kScriptData,
    kPlaintext,
    kTagOpen,
    kEndTagOpen,
    kTagName,
    // The less-than sign state of RCDATA, RAWTEXT and script data, the state in `fallback_`.
    kRawLessThan,
    // The end tag open and end tag name states of RCDATA, RAWTEXT and script data, escaped or
    // not, which look for the end tag of the element in `word_`.
    kRawEndTagName,
    kScriptEscapeStart,
    kScriptEscapeStartDash,
    // The escaped and the double-escaped script data states are the same dash machine; they
    // differ only in what follows a '<', which `double_escaped_` tells.
    kScriptEscaped,
    kScriptEscapedDash,
    kScriptEscapedDashDash,
    kScriptEscapedLessThan,
    // The double escape start and end states: "script" there flips `double_escaped_`.
    kScriptDoubleEscapeWord,
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kAttrValueDouble,
    kAttrValueSingle,
    kAttrValueUnquoted,
    kAfterAttrValueQuoted,
    kSelfClosingStartTag,
    // "<!", then "<!-": the standard looks ahead for "--", which may lie past the end of a scan.
    kMarkupDeclarationOpen,
    kMarkupDeclarationOpenDash,
    // Also a DOCTYPE, which ends at its first '>' just as a bogus comment does.
    kBogusComment,
    kCommentStart,
    kCommentStartDash,
    kComment,
    kCommentEndDash,
    kCommentEnd,
    kCommentEndBang,
  };

  // Where an action at the current position stands: the one classification behind Escapes and
  // Where.
  enum class Place : std::uint8_t {
    kText,
    kRcdata,
    kRcdataEndTag,  // after '<' in RCDATA, which may start its end tag
    kRawText,       // RAWTEXT, script data or PLAINTEXT
    kForeign,       // anywhere after an <svg> or <math> start tag
    kAttrValue,     // a quoted attribute value, whose name tells more
    kUnquotedAttrValue,
    kTag,
    kDeclaration,
    kComment,
  };

  enum class AttrKind : std::uint8_t { kPlain, kUrl, kEventHandler, kStyle, kHtml };

  // Ends a scan in `state` at `pos`, where the next one resumes.
  void Stop(State state, std::size_t pos) {
    state_ = state;
    pos_ = pos;
  }
  [[nodiscard]] Place PlaceOf() const;
  static AttrKind Classify(std::string_view name);
  // The kind of the attribute whose name was read last, which is the one whose value the
  // tokenizer is in. Only an action asks, so it is not worked out as each attribute is read.
  [[nodiscard]] AttrKind Attr() const;
  // The tag ends: returns the state that its element's content starts in. `text` is text_,
  // which the caller holds in registers.
  State AfterTag(std::string_view text);
  // Matches `c` (case-insensitively) with the next letter of `word_`.
  bool MatchLetter(char c);

  std::string_view text_;
  std::size_t pos_ = 0;
  State state_ = State::kData;
  // The state that kRawLessThan and kRawEndTagName go back to when the text is no end tag.
  State fallback_ = State::kData;
  bool end_tag_ = false;
  bool double_escaped_ = false;
  // The element whose content is not markup (lower case), whose end tag ends that content and
  // whose name inside an escaped script starts or ends its double escape.
  std::string_view word_;
  // "svg" or "math" once a start tag of either has been read: the page may be foreign content
  // from there on, which this tokenizer does not follow.
  std::string_view foreign_;
  std::size_t matched_ = 0;
  std::size_t tag_begin_ = 0, tag_end_ = 0;
  std::size_t attr_begin_ = 0, attr_end_ = 0;
};

}  // namespace platform::htmltemplate
