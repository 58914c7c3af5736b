#include "platform/htmltemplate/context.hpp"

#include <algorithm>
#include <array>

namespace platform::htmltemplate {

namespace {

constexpr std::string_view kScript = "script";

// Elements whose text the tokenizer reads as raw text up to their end tag. Besides script and
// style this takes in the legacy raw-text elements, so that the end of each is where a browser
// sees it and an action after it is judged in the right place. A browser runs scripts, so it
// reads <noscript> as raw text too; read as markup, a quoted value in it could hide a
// "</noscript>" that starts a live script.
constexpr std::array<std::string_view, 7> kRawText = {"script",  "style",    "xmp",     "iframe",
                                                      "noembed", "noframes", "noscript"};
constexpr std::array<std::string_view, 2> kRcdata = {"title", "textarea"};

// Attributes whose value is a URL (or a list of them). Names that contain "src", "uri" or
// "url" are taken as URLs too.
constexpr std::array<std::string_view, 18> kUrlAttrs = {
    "action",   "archive",    "background", "cite",    "classid",  "codebase",
    "data",     "formaction", "href",       "icon",    "itemtype", "longdesc",
    "manifest", "ping",       "poster",     "profile", "usemap",   "xmlns"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An object rather than a function, so that the algorithms below inline it.
constexpr auto kFoldEqual = [](char c, char lower) { return Lower(c) == lower; };

// Compares `s` with the lower-case `lower`, ignoring the case of ASCII letters in `s`.
bool EqualFold(std::string_view s, std::string_view lower) {
  return std::equal(s.begin(), s.end(), lower.begin(), lower.end(), kFoldEqual);
}

bool StartsWithFold(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && EqualFold(s.substr(0, lower.size()), lower);
}

bool ContainsFold(std::string_view s, std::string_view lower) {
  return std::search(s.begin(), s.end(), lower.begin(), lower.end(), kFoldEqual) != s.end();
}

// The first position in [i, end) of `text` that holds `c`, or `end`.
std::size_t FindFrom(std::string_view text, std::size_t i, std::size_t end, char c) {
  const std::size_t at = text.substr(i, end - i).find(c);
  return at == std::string_view::npos ? end : i + at;
}

// The first position in [i, end) of `text` whose byte satisfies `pred`, or `end`.
template <class Pred>
std::size_t FindIfFrom(std::string_view text, std::size_t i, std::size_t end, Pred pred) {
  const char* p = text.data();
  return static_cast<std::size_t>(std::find_if(p + i, p + end, pred) - p);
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
  state_ = fallback_;
  return false;
}

void HtmlContext::EmitTag() {
  state_ = State::kText;
  if (end_tag_) return;
  const std::string_view name = text_.substr(tag_begin_, tag_end_ - tag_begin_);
  for (std::string_view raw : kRawText) {
    if (EqualFold(name, raw)) {
      state_ = State::kRawText;
      word_ = raw;
      script_ = raw == kScript;
      return;
    }
  }
  for (std::string_view rc : kRcdata) {
    if (EqualFold(name, rc)) {
      state_ = State::kRcdata;
      word_ = rc;
      script_ = false;
      return;
    }
  }
  if (EqualFold(name, "plaintext")) state_ = State::kPlaintext;
}

// One pass of the tokenizer's states, each case one state at the byte `c` at `i`. A state that
// holds over runs of a page first passes over the bytes it does nothing with (run_to,
// run_until), up to the byte that it acts on, so that a page costs a step per change of state
// rather than per byte. A `continue` reconsumes the byte in the new state; a `break` takes the
// next one.
void HtmlContext::Scan(std::size_t end) {
  if (pos_ >= end) return;
  std::size_t i = pos_;
  char c = text_[i];
  const auto run_to = [&](char stop) {
    i = FindFrom(text_, i, end, stop);
    if (i == end) {
      pos_ = end;
      return false;
    }
    c = text_[i];
    return true;
  };
  const auto run_until = [&](auto stops) {
    i = FindIfFrom(text_, i, end, stops);
    if (i == end) {
      pos_ = end;
      return false;
    }
    c = text_[i];
    return true;
  };
  const auto not_space = [](char b) { return !IsSpace(b); };
  for (;;) {
    switch (state_) {
      case State::kText:
        if (!run_to('<')) return;
        state_ = State::kTagOpen;
        break;
      case State::kTagOpen:
        if (IsAlpha(c)) {
          end_tag_ = false;
          tag_begin_ = i;
          state_ = State::kTagName;
        } else if (c == '!') {
          state_ = State::kMarkupOpen;
        } else if (c == '/') {
          state_ = State::kEndTagOpen;
        } else if (c == '?') {
          state_ = State::kDeclaration;
        } else {
          state_ = State::kText;
          continue;
        }
        break;
      case State::kEndTagOpen:
        if (IsAlpha(c)) {
          end_tag_ = true;
          tag_begin_ = i;
          state_ = State::kTagName;
        } else if (c == '>') {
          state_ = State::kText;
        } else {
          state_ = State::kDeclaration;
        }
        break;
      case State::kTagName:
        if (!run_until([](char b) { return IsSpace(b) || b == '/' || b == '>'; })) return;
        tag_end_ = i;
        if (c == '>') {
          EmitTag();
        } else {
          state_ = c == '/' ? State::kSelfClosing : State::kBeforeAttrName;
        }
        break;
      case State::kBeforeAttrName:
        if (!run_until(not_space)) return;
        if (c == '/' || c == '>') {
          state_ = State::kAfterAttrName;
          continue;
        }
        attr_begin_ = i;
        state_ = State::kAttrName;
        // A leading '=' belongs to the name.
        if (c == '=') break;
        continue;
      case State::kAttrName:
        if (!run_until([](char b) { return IsSpace(b) || b == '/' || b == '>' || b == '='; })) {
          return;
        }
        attr_end_ = i;
        if (c == '=') {
          state_ = State::kBeforeAttrValue;
          break;
        }
        state_ = State::kAfterAttrName;
        continue;
      case State::kAfterAttrName:
        if (!run_until(not_space)) return;
        if (c == '/') {
          state_ = State::kSelfClosing;
        } else if (c == '=') {
          state_ = State::kBeforeAttrValue;
        } else if (c == '>') {
          EmitTag();
        } else {
          attr_begin_ = i;
          state_ = State::kAttrName;
          continue;
        }
        break;
      case State::kBeforeAttrValue:
        if (!run_until(not_space)) return;
        if (c == '"') {
          state_ = State::kAttrValueDouble;
        } else if (c == '\'') {
          state_ = State::kAttrValueSingle;
        } else if (c == '>') {
          EmitTag();
        } else {
          state_ = State::kAttrValueUnquoted;
          continue;
        }
        break;
      case State::kAttrValueDouble:
        if (!run_to('"')) return;
        state_ = State::kAfterAttrValueQuoted;
        break;
      case State::kAttrValueSingle:
        if (!run_to('\'')) return;
        state_ = State::kAfterAttrValueQuoted;
        break;
      case State::kAttrValueUnquoted:
        if (!run_until([](char b) { return IsSpace(b) || b == '>'; })) return;
        if (c == '>') {
          EmitTag();
        } else {
          state_ = State::kBeforeAttrName;
        }
        break;
      case State::kAfterAttrValueQuoted:
        if (IsSpace(c)) {
          state_ = State::kBeforeAttrName;
        } else if (c == '/') {
          state_ = State::kSelfClosing;
        } else if (c == '>') {
          EmitTag();
        } else {
          state_ = State::kBeforeAttrName;
          continue;
        }
        break;
      case State::kSelfClosing:
        if (c == '>') {
          EmitTag();
          break;
        }
        state_ = State::kBeforeAttrName;
        continue;
      case State::kMarkupOpen:
        if (c == '-') {
          state_ = State::kMarkupOpenDash;
          break;
        }
        state_ = State::kDeclaration;
        continue;
      case State::kMarkupOpenDash:
        if (c == '-') {
          state_ = State::kCommentStart;
          break;
        }
        state_ = State::kDeclaration;
        continue;
      case State::kDeclaration:
        if (!run_to('>')) return;
        state_ = State::kText;
        break;
      case State::kCommentStart:
        if (c == '-') {
          state_ = State::kCommentStartDash;
        } else if (c == '>') {
          state_ = State::kText;  // "<!-->" is a whole comment
        } else {
          state_ = State::kComment;
        }
        break;
      case State::kCommentStartDash:
        if (c == '-') {
          state_ = State::kCommentEnd;
        } else if (c == '>') {
          state_ = State::kText;  // and so is "<!--->"
        } else {
          state_ = State::kComment;
        }
        break;
      case State::kComment:
        if (!run_to('-')) return;
        state_ = State::kCommentEndDash;
        break;
      case State::kCommentEndDash:
        state_ = c == '-' ? State::kCommentEnd : State::kComment;
        break;
      case State::kCommentEnd:
        if (c == '>') {
          state_ = State::kText;
        } else if (c == '!') {
          state_ = State::kCommentEndBang;
        } else if (c != '-') {
          state_ = State::kComment;
        }
        break;
      case State::kCommentEndBang:
        state_ = c == '>' ? State::kText : c == '-' ? State::kCommentEndDash : State::kComment;
        break;
      case State::kRcdata:
      case State::kRawText:
        if (!run_to('<')) return;
        fallback_ = state_;
        state_ = State::kRawLessThan;
        break;
      case State::kPlaintext:
        pos_ = end;
        return;
      case State::kRawLessThan:
        if (c == '/') {
          matched_ = 0;
          state_ = State::kRawEndTagName;
          break;
        }
        if (c == '!' && script_ && fallback_ == State::kRawText) {
          state_ = State::kScriptEscapeStart;
          break;
        }
        state_ = fallback_;
        continue;
      case State::kRawEndTagName:
        if (IsAlpha(c)) {
          if (MatchLetter(c)) break;
          continue;
        }
        if (matched_ == word_.size() && (IsSpace(c) || c == '/' || c == '>')) {
          end_tag_ = true;
          script_ = false;
          state_ = State::kTagName;
          continue;
        }
        state_ = fallback_;
        continue;
      case State::kScriptEscapeStart:
        if (c == '-') {
          state_ = State::kScriptEscapeStartDash;
          break;
        }
        state_ = State::kRawText;
        continue;
      case State::kScriptEscapeStartDash:
        if (c == '-') {
          state_ = State::kScriptEscapedDashDash;
          break;
        }
        state_ = State::kRawText;
        continue;
      case State::kScriptEscaped:
      case State::kScriptEscapedDash:
      case State::kScriptEscapedDashDash:
        if (state_ == State::kScriptEscaped &&
            !run_until([](char b) { return b == '<' || b == '-'; })) {
          return;
        }
        if (c == '<') {
          state_ = State::kScriptEscapedLessThan;
        } else if (c == '-') {
          state_ = state_ == State::kScriptEscaped ? State::kScriptEscapedDash
                                                   : State::kScriptEscapedDashDash;
        } else if (c == '>' && state_ == State::kScriptEscapedDashDash) {
          state_ = State::kRawText;
        } else {
          state_ = State::kScriptEscaped;
        }
        break;
      case State::kScriptEscapedLessThan:
        matched_ = 0;
        fallback_ = State::kScriptEscaped;
        if (c == '/') {
          state_ = State::kRawEndTagName;
          break;
        }
        state_ = IsAlpha(c) ? State::kScriptDoubleEscapeStart : State::kScriptEscaped;
        continue;
      case State::kScriptDoubleEscapeStart:
      case State::kScriptDoubleEscapeEnd: {
        const bool start = state_ == State::kScriptDoubleEscapeStart;
        fallback_ = start ? State::kScriptEscaped : State::kScriptDoubleEscaped;
        if (IsAlpha(c)) {
          if (MatchLetter(c)) break;
          continue;
        }
        if (IsSpace(c) || c == '/' || c == '>') {
          const bool word = matched_ == word_.size();
          state_ = word == start ? State::kScriptDoubleEscaped : State::kScriptEscaped;
          break;
        }
        state_ = fallback_;
        continue;
      }
      case State::kScriptDoubleEscaped:
      case State::kScriptDoubleEscapedDash:
      case State::kScriptDoubleEscapedDashDash:
        if (state_ == State::kScriptDoubleEscaped &&
            !run_until([](char b) { return b == '<' || b == '-'; })) {
          return;
        }
        if (c == '<') {
          state_ = State::kScriptDoubleEscapedLessThan;
        } else if (c == '-') {
          state_ = state_ == State::kScriptDoubleEscaped ? State::kScriptDoubleEscapedDash
                                                         : State::kScriptDoubleEscapedDashDash;
        } else if (c == '>' && state_ == State::kScriptDoubleEscapedDashDash) {
          state_ = State::kRawText;
        } else {
          state_ = State::kScriptDoubleEscaped;
        }
        break;
      case State::kScriptDoubleEscapedLessThan:
        if (c == '/') {
          matched_ = 0;
          state_ = State::kScriptDoubleEscapeEnd;
          break;
        }
        state_ = State::kScriptDoubleEscaped;
        continue;
    }
    if (++i == end) {
      pos_ = end;
      return;
    }
    c = text_[i];
  }
}

bool HtmlContext::Escapes() const {
  switch (state_) {
    case State::kText:
    case State::kRcdata:
      return true;
    case State::kAttrValueDouble:
    case State::kAttrValueSingle:
      return Attr() == AttrKind::kPlain;
    default:
      return false;
  }
}

std::string HtmlContext::Where() const {
  const auto attr = [this] {
    return std::string(text_.substr(attr_begin_, attr_end_ - attr_begin_));
  };
  switch (state_) {
    case State::kText:
      return "in element text";
    case State::kRcdata:
      return "in the text of a <" + std::string(word_) + "> element";
    case State::kAttrValueDouble:
    case State::kAttrValueSingle:
      switch (Attr()) {
        case AttrKind::kPlain:
          return "in the value of the attribute " + attr();
        case AttrKind::kUrl:
          return "in the value of the URL attribute " + attr();
        case AttrKind::kEventHandler:
          return "in the value of the event handler attribute " + attr();
        case AttrKind::kStyle:
          return "in the value of the style attribute " + attr();
        case AttrKind::kHtml:
          return "in the value of the HTML attribute " + attr();
      }
      break;
    case State::kBeforeAttrValue:
    case State::kAttrValueUnquoted:
      return "in an unquoted attribute value";
    case State::kMarkupOpen:
    case State::kMarkupOpenDash:
    case State::kDeclaration:
      return "inside a markup declaration";
    case State::kCommentStart:
    case State::kCommentStartDash:
    case State::kComment:
    case State::kCommentEndDash:
    case State::kCommentEnd:
    case State::kCommentEndBang:
      return "inside an HTML comment";
    case State::kPlaintext:
      return "inside a <plaintext> element";
    case State::kRawLessThan:
    case State::kRawEndTagName:
      if (fallback_ == State::kRcdata) {
        return "after '<' in the text of a <" + std::string(word_) + "> element";
      }
      break;
    default:
      break;
  }
  if (state_ >= State::kRawText) return "inside a <" + std::string(word_) + "> element";
  return "inside a tag, outside any attribute value";
}

}  // namespace platform::htmltemplate
