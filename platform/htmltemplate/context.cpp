#include "platform/htmltemplate/context.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/htmltemplate/find_bytes.hpp"

namespace platform::htmltemplate {

namespace {

// Attributes whose value is a URL (or a list of them). Names that contain "src", "uri" or
// "url" are taken as URLs too.
constexpr std::array<std::string_view, 18> kUrlAttrs = {
    "action",   "archive",    "background", "cite",    "classid",  "codebase",
    "data",     "formaction", "href",       "icon",    "itemtype", "longdesc",
    "manifest", "ping",       "poster",     "profile", "usemap",   "xmlns"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// A byte that UpToSpace stops at but that is no space: no more than any other byte of a run.
bool IsOtherControl(char c) { return static_cast<unsigned char>(c) <= ' ' && !IsSpace(c); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Objects rather than functions, so that the algorithms below inline them.
constexpr auto kFoldEqual = [](char c, char lower) { return Lower(c) == lower; };
constexpr auto kEndsTagName = [](char c) { return IsSpace(c) || c == '/' || c == '>'; };

// Compares `s` with the lower-case `lower`, ignoring the case of ASCII letters in `s`.
bool EqualFold(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// The first eight bytes of `s` (or all of them) as a word in memory order, the bytes past its
// end zero.
constexpr std::uint64_t Word(std::string_view s) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < std::min(s.size(), sizeof w); ++i) {
    const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(s[i]));
    w |= byte << (std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i);
  }
  return w;
}
// Bit 5 of each byte of a word, which makes a capital ASCII letter small.
constexpr std::uint64_t kFold = 0x2020202020202020;

bool StartsWithFold(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && EqualFold(s.substr(0, lower.size()), lower);
}

bool ContainsFold(std::string_view s, std::string_view lower) {
  return std::search(s.begin(), s.end(), lower.begin(), lower.end(), kFoldEqual) != s.end();
}

}  // namespace

HtmlContext::AttrKind HtmlContext::Classify(std::string_view name) {
  // data-* values are commonly read back by scripts as what their suffix names.
  if (StartsWithFold(name, "data-")) name.remove_prefix(5);
  if (auto colon = name.find(':'); colon != std::string_view::npos) {
    if (EqualFold(name.substr(0, colon), "xmlns")) return AttrKind::kUrl;
    name.remove_prefix(colon + 1);
  }
  if (StartsWithFold(name, "on")) return AttrKind::kEventHandler;
  if (EqualFold(name, "style")) return AttrKind::kStyle;
  if (EqualFold(name, "srcdoc")) return AttrKind::kHtml;
  for (std::string_view url : kUrlAttrs) {
    if (EqualFold(name, url)) return AttrKind::kUrl;
  }
  if (ContainsFold(name, "src") || ContainsFold(name, "uri") || ContainsFold(name, "url")) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

HtmlContext::AttrKind HtmlContext::Attr() const {
  return Classify(text_.substr(attr_begin_, attr_end_ - attr_begin_));
}

bool HtmlContext::MatchLetter(char c) {
  if (matched_ < word_.size() && Lower(c) == word_[matched_]) {
    ++matched_;
    return true;
  }
  return false;
}

// Inline at tag_end, the one place that calls it: every tag ends there.
[[gnu::always_inline]] inline HtmlContext::State HtmlContext::AfterTag(std::string_view text) {
  // The elements whose content a browser does not read as markup, by the state its tree
  // builder puts the tokenizer in after their start tag ("The rules for parsing tokens in HTML
  // content"). A browser runs scripts, so it reads <noscript> as raw text as well: read as
  // markup, a quoted value in it could hide a "</noscript>" that starts a live script. After
  // <svg> and <math> the tree builder reads the elements above as markup, and it leaves them
  // by rules (breakouts, integration points) that this tokenizer does not follow.
  struct Content {
    std::string_view element;
    State state;
    bool foreign;
  };
  static constexpr auto kContents = std::to_array<Content>({
      {"svg", State::kData, true},
      {"xmp", State::kRawText, false},
      {"math", State::kData, true},
      {"style", State::kRawText, false},
      {"title", State::kRcdata, false},
      {"script", State::kScriptData, false},
      {"iframe", State::kRawText, false},
      {"noembed", State::kRawText, false},
      {"noframes", State::kRawText, false},
      {"noscript", State::kRawText, false},
      {"textarea", State::kRcdata, false},
      {"plaintext", State::kPlaintext, false},
  });
  // A tag's name is looked up by its first eight bytes as a word, folded to lower case and the
  // bytes past a shorter name zero: the top bits of its product with kMultiplier pick the one
  // slot of kSlots where its word can be, so that a tag costs a multiplication and a comparison.
  static constexpr std::size_t kWordSize = sizeof(std::uint64_t);
  static constexpr std::size_t kShortest = 3, kLongest = 9;
  static_assert(std::ranges::all_of(kContents, [](const Content& c) {
    return c.element.size() >= kShortest && c.element.size() <= kLongest &&
           std::ranges::all_of(c.element, [](char l) { return l >= 'a' && l <= 'z'; });
  }));
  static constexpr int kSlotBits = 5;
  struct Slot {
    std::uint64_t word = 0;  // none that a name folds to
    std::size_t content = 0;
  };
  static constexpr auto slot_of = [](std::uint64_t word, std::uint64_t multiplier) {
    return static_cast<std::size_t>((word * multiplier) >> (64 - kSlotBits));
  };
  // The first of a sequence of odd numbers that gives each name a slot of its own.
  static constexpr std::uint64_t kMultiplier = [] {
    for (std::uint64_t m = 0x9E3779B97F4A7C15;; m = m * 6364136223846793005 + 1442695040888963407) {
      std::array<bool, std::size_t{1} << kSlotBits> taken{};
      bool distinct = true;
      for (const Content& c : kContents) {
        distinct = distinct && !std::exchange(taken[slot_of(Word(c.element), m | 1)], true);
      }
      if (distinct) return m | 1;
    }
  }();
  static constexpr auto kSlots = [] {
    std::array<Slot, std::size_t{1} << kSlotBits> slots{};
    for (std::size_t i = 0; i < kContents.size(); ++i) {
      const std::uint64_t word = Word(kContents[i].element);
      slots[slot_of(word, kMultiplier)] = {word, i};
    }
    return slots;
  }();
  // The bytes of a word that hold a name of each length.
  static constexpr auto kMasks = [] {
    std::array<std::uint64_t, kLongest + 1> masks{};
    for (std::size_t n = 1; n < masks.size(); ++n) {
      masks[n] = Word(std::string_view("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", std::min(n, kWordSize)));
    }
    return masks;
  }();

  if (end_tag_) return State::kData;
  const std::size_t begin = tag_begin_;
  const std::size_t n = tag_end_ - begin;
  if (n - kShortest > kLongest - kShortest) return State::kData;
  // Eight bytes from the name whenever the text holds them, the bytes past the name masked
  // out: one load costs less than a load of the name alone. Setting bit 5 of each byte folds
  // the case of a letter, and makes a byte that is no letter differ from every letter, as it
  // makes every byte of the name differ from the zero bytes past a shorter name.
  std::uint64_t word = 0;
  if (text.size() - begin >= kWordSize) {
    std::memcpy(&word, text.data() + begin, kWordSize);
  } else {
    word = Word(text.substr(begin, n));
  }
  word = (word | kFold) & kMasks[n];
  const Slot& slot = kSlots[slot_of(word, kMultiplier)];
  if (word != slot.word) return State::kData;
  // Past eight bytes, the word leaves the name's length and its last byte open.
  const Content& c = kContents[slot.content];
  if (n != c.element.size() ||
      (n > kWordSize &&
       !EqualFold(text.substr(begin + kWordSize, n - kWordSize), c.element.substr(kWordSize)))) {
    return State::kData;
  }
  if (c.foreign) {
    foreign_ = c.element;
  } else {
    word_ = c.element;
  }
  return c.state;
}

// The tokenizer, one label a state: a state goes to the next by a jump, and a state that holds
// over runs of a page first passes over the bytes it does nothing with, up to the byte that it
// acts on, so that a page costs a step per change of state rather than per byte. A state that
// reaches `end` stops the scan in itself, for the next scan to resume; only the states that act
// on a byte they have already seen (a tag's '>', the choice of what a raw text element reads)
// never stop there. The bytes of a state are read from a copy of the view, which stays in
// registers: through the member, the stores into the other members would make the compiler
// read it again at each step.
void HtmlContext::Scan(std::size_t end) {
  std::size_t pos = pos_;
  if (pos >= end) return;
  const std::string_view text = text_;
  const SearchText search(text);
  State state = state_;
  // RCDATA, RAWTEXT or script data, whichever raw_text reads.
  State raw = State::kData;
  char c = 0;
  // Passes over bytes up to one of `stops` and says whether there is one before `end`.
  const auto skip_to = [&](auto... stops) {
    pos = FindStop(search, pos, end, stops...);
    if (pos >= end) {
      pos = end;
      return false;
    }
    c = text[pos];
    return true;
  };
  // Runs of spaces inside a tag are short, mostly empty.
  const auto skip_spaces = [&] {
    for (; pos < end; ++pos) {
      c = text[pos];
      if (!IsSpace(c)) return true;
    }
    return false;
  };
  // Takes the byte at `pos` into `c`, if there is one before `end`.
  const auto next = [&] {
    if (pos == end) return false;
    c = text[pos];
    return true;
  };

  switch (state) {
    case State::kData:
      goto data;
    case State::kRcdata:
    case State::kRawText:
    case State::kScriptData:
      raw = state;
      goto raw_text;
    case State::kPlaintext:
      goto plaintext;
    case State::kTagOpen:
      goto tag_open;
    case State::kEndTagOpen:
      goto end_tag_open;
    case State::kTagName:
      goto tag_name;
    case State::kRawLessThan:
      goto raw_less_than;
    case State::kRawEndTagName:
      goto raw_end_tag_name;
    case State::kScriptEscapeStart:
      goto script_escape_start;
    case State::kScriptEscapeStartDash:
      goto script_escape_start_dash;
    case State::kScriptEscaped:
      goto script_escaped;
    case State::kScriptEscapedDash:
      goto script_escaped_dash;
    case State::kScriptEscapedDashDash:
      goto script_escaped_dash_dash;
    case State::kScriptEscapedLessThan:
      goto script_escaped_less_than;
    case State::kScriptDoubleEscapeWord:
      goto script_double_escape_word;
    case State::kBeforeAttrName:
      goto before_attr_name;
    case State::kAttrName:
      goto attr_name;
    case State::kAfterAttrName:
      goto after_attr_name;
    case State::kBeforeAttrValue:
      goto before_attr_value;
    case State::kAttrValueDouble:
      goto attr_value_double;
    case State::kAttrValueSingle:
      goto attr_value_single;
    case State::kAttrValueUnquoted:
      goto attr_value_unquoted;
    case State::kAfterAttrValueQuoted:
      goto after_attr_value_quoted;
    case State::kSelfClosingStartTag:
      goto self_closing_start_tag;
    case State::kMarkupDeclarationOpen:
      goto markup_declaration_open;
    case State::kMarkupDeclarationOpenDash:
      goto markup_declaration_open_dash;
    case State::kBogusComment:
      goto bogus_comment;
    case State::kCommentStart:
      goto comment_start;
    case State::kCommentStartDash:
      goto comment_start_dash;
    case State::kComment:
      goto comment;
    case State::kCommentEndDash:
      goto comment_end_dash;
    case State::kCommentEnd:
      goto comment_end;
    case State::kCommentEndBang:
      goto comment_end_bang;
  }

  // What a state does with the byte it looks at: takes it (++pos) and moves on, or leaves it
  // for the next state to look at again (reconsumes it).
data:
  if (!skip_to('<')) return Stop(State::kData, pos);
  ++pos;
  goto tag_open;

raw_text:
  if (!skip_to('<')) return Stop(raw, pos);
  fallback_ = raw;
  ++pos;
  goto raw_less_than;

plaintext:
  return Stop(State::kPlaintext, end);

tag_open:
  if (!next()) return Stop(State::kTagOpen, pos);
  if (IsAlpha(c)) {
    end_tag_ = false;
    tag_begin_ = pos;
    goto tag_name;
  }
  if (c == '!') {
    ++pos;
    goto markup_declaration_open;
  }
  if (c == '/') {
    ++pos;
    goto end_tag_open;
  }
  if (c == '?') goto bogus_comment;
  goto data;

end_tag_open:
  if (!next()) return Stop(State::kEndTagOpen, pos);
  if (IsAlpha(c)) {
    end_tag_ = true;
    tag_begin_ = pos;
    goto tag_name;
  }
  if (c == '>') {
    ++pos;
    goto data;
  }
  goto bogus_comment;

tag_name:
  if (!skip_to(UpToSpace{}, '/', '>')) return Stop(State::kTagName, pos);
  if (IsOtherControl(c)) {
    ++pos;
    goto tag_name;
  }
  tag_end_ = pos;
  if (c == '>') goto tag_end;
  ++pos;
  if (c == '/') goto self_closing_start_tag;
  goto before_attr_name;

raw_less_than:
  if (!next()) return Stop(State::kRawLessThan, pos);
  if (c == '/') {
    matched_ = 0;
    ++pos;
    goto raw_end_tag_name;
  }
  if (c == '!' && fallback_ == State::kScriptData) {
    ++pos;
    goto script_escape_start;
  }
  raw = fallback_;
  goto raw_text;

raw_end_tag_name:
  if (!next()) return Stop(State::kRawEndTagName, pos);
  if (IsAlpha(c)) {
    if (MatchLetter(c)) {
      ++pos;
      goto raw_end_tag_name;
    }
  } else if (matched_ == word_.size() && kEndsTagName(c)) {
    end_tag_ = true;
    goto tag_name;
  }
  if (fallback_ == State::kScriptEscaped) goto script_escaped;
  raw = fallback_;
  goto raw_text;

script_escape_start:
  if (!next()) return Stop(State::kScriptEscapeStart, pos);
  if (c == '-') {
    ++pos;
    goto script_escape_start_dash;
  }
  raw = State::kScriptData;
  goto raw_text;

script_escape_start_dash:
  if (!next()) return Stop(State::kScriptEscapeStartDash, pos);
  if (c == '-') {
    double_escaped_ = false;
    ++pos;
    goto script_escaped_dash_dash;
  }
  raw = State::kScriptData;
  goto raw_text;

script_escaped:
  if (!skip_to('-', '<')) return Stop(State::kScriptEscaped, pos);
  ++pos;
  if (c == '-') goto script_escaped_dash;
  goto script_escaped_less_than;

script_escaped_dash:
  if (!next()) return Stop(State::kScriptEscapedDash, pos);
  ++pos;
  if (c == '-') goto script_escaped_dash_dash;
  if (c == '<') goto script_escaped_less_than;
  goto script_escaped;

script_escaped_dash_dash:
  if (!next()) return Stop(State::kScriptEscapedDashDash, pos);
  ++pos;
  if (c == '-') goto script_escaped_dash_dash;
  if (c == '<') goto script_escaped_less_than;
  if (c == '>') {
    double_escaped_ = false;
    raw = State::kScriptData;
    goto raw_text;
  }
  goto script_escaped;

script_escaped_less_than:
  if (!next()) return Stop(State::kScriptEscapedLessThan, pos);
  matched_ = 0;
  if (double_escaped_) {
    if (c == '/') {
      ++pos;
      goto script_double_escape_word;
    }
    goto script_escaped;
  }
  if (c == '/') {
    fallback_ = State::kScriptEscaped;
    ++pos;
    goto raw_end_tag_name;
  }
  if (IsAlpha(c)) goto script_double_escape_word;
  goto script_escaped;

script_double_escape_word:
  if (!next()) return Stop(State::kScriptDoubleEscapeWord, pos);
  if (IsAlpha(c)) {
    if (!MatchLetter(c)) goto script_escaped;
    ++pos;
    goto script_double_escape_word;
  }
  if (kEndsTagName(c)) {
    if (matched_ == word_.size()) double_escaped_ = !double_escaped_;
    ++pos;
  }
  goto script_escaped;

before_attr_name:
  if (!skip_spaces()) return Stop(State::kBeforeAttrName, pos);
  if (c == '/' || c == '>') goto after_attr_name;
  attr_begin_ = pos;
  // A leading '=' belongs to the name.
  if (c == '=') ++pos;
  goto attr_name;

attr_name:
  if (!skip_to(UpToSpace{}, '/', '>', '=')) return Stop(State::kAttrName, pos);
  if (IsOtherControl(c)) {
    ++pos;
    goto attr_name;
  }
  attr_end_ = pos;
  if (c == '=') {
    ++pos;
    goto before_attr_value;
  }
  goto after_attr_name;

after_attr_name:
  if (!skip_spaces()) return Stop(State::kAfterAttrName, pos);
  if (c == '/') {
    ++pos;
    goto self_closing_start_tag;
  }
  if (c == '=') {
    ++pos;
    goto before_attr_value;
  }
  if (c == '>') goto tag_end;
  attr_begin_ = pos;
  goto attr_name;

before_attr_value:
  if (!skip_spaces()) return Stop(State::kBeforeAttrValue, pos);
  if (c == '"') {
    ++pos;
    goto attr_value_double;
  }
  if (c == '\'') {
    ++pos;
    goto attr_value_single;
  }
  if (c == '>') goto tag_end;
  goto attr_value_unquoted;

attr_value_double:
  if (!skip_to('"')) return Stop(State::kAttrValueDouble, pos);
  ++pos;
  goto after_attr_value_quoted;

attr_value_single:
  if (!skip_to('\'')) return Stop(State::kAttrValueSingle, pos);
  ++pos;
  goto after_attr_value_quoted;

attr_value_unquoted:
  if (!skip_to(UpToSpace{}, '>')) return Stop(State::kAttrValueUnquoted, pos);
  if (c == '>') goto tag_end;
  ++pos;
  if (IsOtherControl(c)) goto attr_value_unquoted;
  goto before_attr_name;

after_attr_value_quoted:
  if (!next()) return Stop(State::kAfterAttrValueQuoted, pos);
  if (IsSpace(c)) {
    ++pos;
    goto before_attr_name;
  }
  if (c == '/') {
    ++pos;
    goto self_closing_start_tag;
  }
  if (c == '>') goto tag_end;
  goto before_attr_name;

self_closing_start_tag:
  if (!next()) return Stop(State::kSelfClosingStartTag, pos);
  if (c == '>') goto tag_end;
  goto before_attr_name;

  // At the '>' of a tag, which each state that ends a tag leaves to it: what the tag starts is
  // worked out in one place.
tag_end:
  ++pos;
  raw = AfterTag(text);
  if (raw == State::kData) goto data;
  if (raw == State::kPlaintext) goto plaintext;
  goto raw_text;

markup_declaration_open:
  if (!next()) return Stop(State::kMarkupDeclarationOpen, pos);
  if (c == '-') {
    ++pos;
    goto markup_declaration_open_dash;
  }
  goto bogus_comment;

markup_declaration_open_dash:
  if (!next()) return Stop(State::kMarkupDeclarationOpenDash, pos);
  if (c == '-') {
    ++pos;
    goto comment_start;
  }
  goto bogus_comment;

bogus_comment:
  if (!skip_to('>')) return Stop(State::kBogusComment, pos);
  ++pos;
  goto data;

comment_start:
  if (!next()) return Stop(State::kCommentStart, pos);
  if (c == '-') {
    ++pos;
    goto comment_start_dash;
  }
  if (c == '>') {  // "<!-->" is a whole comment
    ++pos;
    goto data;
  }
  goto comment;

comment_start_dash:
  if (!next()) return Stop(State::kCommentStartDash, pos);
  if (c == '-') {
    ++pos;
    goto comment_end;
  }
  if (c == '>') {  // and so is "<!--->"
    ++pos;
    goto data;
  }
  goto comment;

comment:
  if (!skip_to('-')) return Stop(State::kComment, pos);
  ++pos;
  goto comment_end_dash;

comment_end_dash:
  if (!next()) return Stop(State::kCommentEndDash, pos);
  if (c == '-') {
    ++pos;
    goto comment_end;
  }
  goto comment;

comment_end:
  if (!next()) return Stop(State::kCommentEnd, pos);
  if (c == '>') {
    ++pos;
    goto data;
  }
  if (c == '!') {
    ++pos;
    goto comment_end_bang;
  }
  if (c == '-') {
    ++pos;
    goto comment_end;
  }
  goto comment;

comment_end_bang:
  if (!next()) return Stop(State::kCommentEndBang, pos);
  if (c == '-') {
    ++pos;
    goto comment_end_dash;
  }
  if (c == '>') {
    ++pos;
    goto data;
  }
  goto comment;
}

HtmlContext::Place HtmlContext::PlaceOf() const {
  if (!foreign_.empty()) return Place::kForeign;
  switch (state_) {
    case State::kData:
      return Place::kText;
    case State::kRcdata:
      return Place::kRcdata;
    case State::kRawLessThan:
    case State::kRawEndTagName:
      return fallback_ == State::kRcdata ? Place::kRcdataEndTag : Place::kRawText;
    case State::kRawText:
    case State::kScriptData:
    case State::kPlaintext:
    case State::kScriptEscapeStart:
    case State::kScriptEscapeStartDash:
    case State::kScriptEscaped:
    case State::kScriptEscapedDash:
    case State::kScriptEscapedDashDash:
    case State::kScriptEscapedLessThan:
    case State::kScriptDoubleEscapeWord:
      return Place::kRawText;
    case State::kAttrValueDouble:
    case State::kAttrValueSingle:
      return Place::kAttrValue;
    case State::kBeforeAttrValue:
    case State::kAttrValueUnquoted:
      return Place::kUnquotedAttrValue;
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
    case State::kBeforeAttrName:
    case State::kAttrName:
    case State::kAfterAttrName:
    case State::kAfterAttrValueQuoted:
    case State::kSelfClosingStartTag:
      return Place::kTag;
    case State::kMarkupDeclarationOpen:
    case State::kMarkupDeclarationOpenDash:
    case State::kBogusComment:
      return Place::kDeclaration;
    case State::kCommentStart:
    case State::kCommentStartDash:
    case State::kComment:
    case State::kCommentEndDash:
    case State::kCommentEnd:
    case State::kCommentEndBang:
      return Place::kComment;
  }
  return Place::kTag;
}

bool HtmlContext::Escapes() const {
  switch (PlaceOf()) {
    case Place::kText:
    case Place::kRcdata:
      return true;
    case Place::kAttrValue:
      return Attr() == AttrKind::kPlain;
    case Place::kRcdataEndTag:
    case Place::kRawText:
    case Place::kForeign:
    case Place::kUnquotedAttrValue:
    case Place::kTag:
    case Place::kDeclaration:
    case Place::kComment:
      return false;
  }
  return false;
}

std::string HtmlContext::Where() const {
  const std::string element(word_);
  switch (PlaceOf()) {
    case Place::kText:
      return "in element text";
    case Place::kRcdata:
      return "in the text of a <" + element + "> element";
    case Place::kRcdataEndTag:
      return "after '<' in the text of a <" + element + "> element";
    case Place::kRawText:
      return "inside a <" + element + "> element";
    case Place::kForeign:
      return "after a <" + std::string(foreign_) + "> start tag";
    case Place::kAttrValue:
      break;
    case Place::kUnquotedAttrValue:
      return "in an unquoted attribute value";
    case Place::kTag:
      return "inside a tag, outside any attribute value";
    case Place::kDeclaration:
      return "inside a markup declaration";
    case Place::kComment:
      return "inside an HTML comment";
  }
  std::string kind;
  switch (Attr()) {
    case AttrKind::kPlain:
      break;
    case AttrKind::kUrl:
      kind = "URL ";
      break;
    case AttrKind::kEventHandler:
      kind = "event handler ";
      break;
    case AttrKind::kStyle:
      kind = "style ";
      break;
    case AttrKind::kHtml:
      kind = "HTML ";
      break;
  }
  return "in the value of the " + kind + "attribute " +
         std::string(text_.substr(attr_begin_, attr_end_ - attr_begin_));
}

}  // namespace platform::htmltemplate
