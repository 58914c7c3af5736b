#include "platform/htmltemplate/context.hpp"

#include <algorithm>
#include <array>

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

// Compares `s` with the lower-case `lower`, ignoring the case of ASCII letters in `s`. A plain
// loop: std::equal with kFoldEqual, unrolled less well, made a tag's lookup slower by half.
bool EqualFold(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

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

// Inline in the one state that calls it, kTagEnd: every tag ends here.
[[gnu::always_inline]] inline HtmlContext::State HtmlContext::AfterTag() {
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
  // In order of the length of their names, so that a tag's name is compared only with the
  // names as long as it.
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
  constexpr auto length = [](const Content& c) { return c.element.size(); };
  static_assert(std::ranges::is_sorted(kContents, {}, length));
  // The names of length n are kContents[kFirst[n]] up to kContents[kFirst[n + 1]].
  static constexpr std::size_t kLongest = kContents.back().element.size();
  static constexpr auto kFirst = [length] {
    std::array<std::size_t, kLongest + 2> first{};
    for (std::size_t n = 0; n < first.size(); ++n) {
      first[n] = static_cast<std::size_t>(
          std::ranges::count_if(kContents, [&](const Content& c) { return length(c) < n; }));
    }
    return first;
  }();
  if (end_tag_) return State::kData;
  const std::string_view name(text_.data() + tag_begin_, tag_end_ - tag_begin_);
  const std::size_t n = name.size();
  if (n > kLongest) return State::kData;
  for (std::size_t i = kFirst[n]; i < kFirst[n + 1]; ++i) {
    const Content& c = kContents[i];
    if (!EqualFold(name, c.element)) continue;
    if (c.foreign) {
      foreign_ = c.element;
    } else {
      word_ = c.element;
    }
    return c.state;
  }
  return State::kData;
}

// One case a state. A state that holds over runs of a page first passes over the bytes it does
// nothing with, up to the byte that it acts on, so that a page costs a step per change of state
// rather than per byte. Forced inline into Scan's loop: left a call, it slows parsing by a third.
[[gnu::always_inline]] inline HtmlContext::State HtmlContext::Step(std::size_t end,
                                                                   std::size_t& pos, State state) {
  // A copy, which stays in registers: through the member, the stores into the other members
  // make the compiler read the view again at each step.
  const std::string_view text = text_;
  char c = text[pos];
  // What a state does with the byte it looks at: takes it and moves on, or leaves it for the
  // next state to look at again (reconsumes it).
  const auto AdvanceTo = [&pos](State s) {
    ++pos;
    return s;
  };
  const auto ReconsumeIn = [](State s) { return s; };
  // Each passes over bytes up to one the state acts on, and says whether there is one before
  // `end`.
  const auto skip_to = [&](auto... stops) {
    pos = FindFirstOf(text, pos, end, stops...);
    if (pos == end) return false;
    c = text[pos];
    return true;
  };
  // Runs of spaces inside a tag are short, mostly empty.
  const auto skip_spaces = [&] {
    while (IsSpace(c)) {
      if (++pos == end) return false;
      c = text[pos];
    }
    return true;
  };
  // The state holds, to go on where the next scan starts.
  const State more = state;

  switch (state) {
    case State::kData:
      if (!skip_to('<')) return more;
      return AdvanceTo(State::kTagOpen);

    case State::kRcdata:
    case State::kRawText:
    case State::kScriptData:
      if (!skip_to('<')) return more;
      fallback_ = state;
      return AdvanceTo(State::kRawLessThan);

    case State::kPlaintext:
      pos = end;
      return more;

    case State::kTagOpen:
      if (IsAlpha(c)) {
        end_tag_ = false;
        tag_begin_ = pos;
        return ReconsumeIn(State::kTagName);
      }
      if (c == '!') return AdvanceTo(State::kMarkupDeclarationOpen);
      if (c == '/') return AdvanceTo(State::kEndTagOpen);
      if (c == '?') return ReconsumeIn(State::kBogusComment);
      return ReconsumeIn(State::kData);

    case State::kEndTagOpen:
      if (IsAlpha(c)) {
        end_tag_ = true;
        tag_begin_ = pos;
        return ReconsumeIn(State::kTagName);
      }
      if (c == '>') return AdvanceTo(State::kData);
      return ReconsumeIn(State::kBogusComment);

    case State::kTagName:
      if (!skip_to(UpToSpace{}, '/', '>')) return more;
      if (IsOtherControl(c)) return AdvanceTo(State::kTagName);
      tag_end_ = pos;
      if (c == '>') return ReconsumeIn(State::kTagEnd);
      if (c == '/') return AdvanceTo(State::kSelfClosingStartTag);
      return AdvanceTo(State::kBeforeAttrName);

    case State::kRawLessThan:
      if (c == '/') {
        matched_ = 0;
        return AdvanceTo(State::kRawEndTagName);
      }
      if (c == '!' && fallback_ == State::kScriptData) {
        return AdvanceTo(State::kScriptEscapeStart);
      }
      return ReconsumeIn(fallback_);

    case State::kRawEndTagName:
      if (IsAlpha(c)) {
        return MatchLetter(c) ? AdvanceTo(State::kRawEndTagName) : ReconsumeIn(fallback_);
      }
      if (matched_ == word_.size() && kEndsTagName(c)) {
        end_tag_ = true;
        return ReconsumeIn(State::kTagName);
      }
      return ReconsumeIn(fallback_);

    case State::kScriptEscapeStart:
      if (c == '-') return AdvanceTo(State::kScriptEscapeStartDash);
      return ReconsumeIn(State::kScriptData);

    case State::kScriptEscapeStartDash:
      if (c == '-') {
        double_escaped_ = false;
        return AdvanceTo(State::kScriptEscapedDashDash);
      }
      return ReconsumeIn(State::kScriptData);

    case State::kScriptEscaped:
      if (!skip_to('-', '<')) return more;
      if (c == '-') return AdvanceTo(State::kScriptEscapedDash);
      return AdvanceTo(State::kScriptEscapedLessThan);

    case State::kScriptEscapedDash:
      if (c == '-') return AdvanceTo(State::kScriptEscapedDashDash);
      if (c == '<') return AdvanceTo(State::kScriptEscapedLessThan);
      return AdvanceTo(State::kScriptEscaped);

    case State::kScriptEscapedDashDash:
      if (c == '-') return AdvanceTo(State::kScriptEscapedDashDash);
      if (c == '<') return AdvanceTo(State::kScriptEscapedLessThan);
      if (c == '>') {
        double_escaped_ = false;
        return AdvanceTo(State::kScriptData);
      }
      return AdvanceTo(State::kScriptEscaped);

    case State::kScriptEscapedLessThan:
      matched_ = 0;
      if (double_escaped_) {
        if (c == '/') return AdvanceTo(State::kScriptDoubleEscapeWord);
        return ReconsumeIn(State::kScriptEscaped);
      }
      if (c == '/') {
        fallback_ = State::kScriptEscaped;
        return AdvanceTo(State::kRawEndTagName);
      }
      if (IsAlpha(c)) return ReconsumeIn(State::kScriptDoubleEscapeWord);
      return ReconsumeIn(State::kScriptEscaped);

    case State::kScriptDoubleEscapeWord:
      if (IsAlpha(c)) {
        return MatchLetter(c) ? AdvanceTo(State::kScriptDoubleEscapeWord)
                              : ReconsumeIn(State::kScriptEscaped);
      }
      if (kEndsTagName(c)) {
        if (matched_ == word_.size()) double_escaped_ = !double_escaped_;
        return AdvanceTo(State::kScriptEscaped);
      }
      return ReconsumeIn(State::kScriptEscaped);

    case State::kBeforeAttrName:
      if (!skip_spaces()) return more;
      if (c == '/' || c == '>') return ReconsumeIn(State::kAfterAttrName);
      attr_begin_ = pos;
      // A leading '=' belongs to the name.
      if (c == '=') return AdvanceTo(State::kAttrName);
      return ReconsumeIn(State::kAttrName);

    case State::kAttrName:
      if (!skip_to(UpToSpace{}, '/', '>', '=')) return more;
      if (IsOtherControl(c)) return AdvanceTo(State::kAttrName);
      attr_end_ = pos;
      if (c == '=') return AdvanceTo(State::kBeforeAttrValue);
      return ReconsumeIn(State::kAfterAttrName);

    case State::kAfterAttrName:
      if (!skip_spaces()) return more;
      if (c == '/') return AdvanceTo(State::kSelfClosingStartTag);
      if (c == '=') return AdvanceTo(State::kBeforeAttrValue);
      if (c == '>') return ReconsumeIn(State::kTagEnd);
      attr_begin_ = pos;
      return ReconsumeIn(State::kAttrName);

    case State::kBeforeAttrValue:
      if (!skip_spaces()) return more;
      if (c == '"') return AdvanceTo(State::kAttrValueDouble);
      if (c == '\'') return AdvanceTo(State::kAttrValueSingle);
      if (c == '>') return ReconsumeIn(State::kTagEnd);
      return ReconsumeIn(State::kAttrValueUnquoted);

    case State::kAttrValueDouble:
      if (!skip_to('"')) return more;
      return AdvanceTo(State::kAfterAttrValueQuoted);

    case State::kAttrValueSingle:
      if (!skip_to('\'')) return more;
      return AdvanceTo(State::kAfterAttrValueQuoted);

    case State::kAttrValueUnquoted:
      if (!skip_to(UpToSpace{}, '>')) return more;
      if (IsOtherControl(c)) return AdvanceTo(State::kAttrValueUnquoted);
      if (c == '>') return ReconsumeIn(State::kTagEnd);
      return AdvanceTo(State::kBeforeAttrName);

    case State::kAfterAttrValueQuoted:
      if (IsSpace(c)) return AdvanceTo(State::kBeforeAttrName);
      if (c == '/') return AdvanceTo(State::kSelfClosingStartTag);
      if (c == '>') return ReconsumeIn(State::kTagEnd);
      return ReconsumeIn(State::kBeforeAttrName);

    case State::kTagEnd:
      return AdvanceTo(AfterTag());

    case State::kSelfClosingStartTag:
      if (c == '>') return ReconsumeIn(State::kTagEnd);
      return ReconsumeIn(State::kBeforeAttrName);

    case State::kMarkupDeclarationOpen:
      if (c == '-') return AdvanceTo(State::kMarkupDeclarationOpenDash);
      return ReconsumeIn(State::kBogusComment);

    case State::kMarkupDeclarationOpenDash:
      if (c == '-') return AdvanceTo(State::kCommentStart);
      return ReconsumeIn(State::kBogusComment);

    case State::kBogusComment:
      if (!skip_to('>')) return more;
      return AdvanceTo(State::kData);

    case State::kCommentStart:
      if (c == '-') return AdvanceTo(State::kCommentStartDash);
      if (c == '>') return AdvanceTo(State::kData);  // "<!-->" is a whole comment
      return ReconsumeIn(State::kComment);

    case State::kCommentStartDash:
      if (c == '-') return AdvanceTo(State::kCommentEnd);
      if (c == '>') return AdvanceTo(State::kData);  // and so is "<!--->"
      return ReconsumeIn(State::kComment);

    case State::kComment:
      if (!skip_to('-')) return more;
      return AdvanceTo(State::kCommentEndDash);

    case State::kCommentEndDash:
      if (c == '-') return AdvanceTo(State::kCommentEnd);
      return ReconsumeIn(State::kComment);

    case State::kCommentEnd:
      if (c == '>') return AdvanceTo(State::kData);
      if (c == '!') return AdvanceTo(State::kCommentEndBang);
      if (c == '-') return AdvanceTo(State::kCommentEnd);
      return ReconsumeIn(State::kComment);

    case State::kCommentEndBang:
      if (c == '-') return AdvanceTo(State::kCommentEndDash);
      if (c == '>') return AdvanceTo(State::kData);
      return ReconsumeIn(State::kComment);
  }
  return more;
}

void HtmlContext::Scan(std::size_t end) {
  // In locals, whose address no call sees, so that they stay in registers.
  std::size_t pos = pos_;
  State state = state_;
  while (pos < end) state = Step(end, pos, state);
  pos_ = pos;
  state_ = state;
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
    case State::kTagEnd:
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
