#include "platform/htmltemplate/template_set.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/htmltemplate/context.hpp"
#include "platform/htmltemplate/find_bytes.hpp"

namespace platform::htmltemplate {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

Error Fail(std::string what) {
  return Error{make_error_code(boost::system::errc::invalid_argument), std::move(what)};
}

Error ParseError(std::string_view name, std::uint32_t line, std::string_view what) {
  return Fail("template: " + std::string(name) + ":" + std::to_string(line) + ": " +
              std::string(what));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// A byte of a field's name after its first: one load a byte rather than three range checks.
constexpr auto kIdent = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    const char ch = static_cast<char>(c);
    t[c] = IsIdentStart(ch) || (ch >= '0' && ch <= '9');
  }
  return t;
}();
bool IsIdent(char c) { return kIdent[static_cast<unsigned char>(c)]; }

// Returns the field that `inner`, the inside of an action, names, or empty when it is not
// `.Field`. One pass, inline in ParseOne: spaces, the '.', the name, then nothing but spaces.
// The "}}" that follows `inner` ends the name as any byte outside it would, so the name is read
// up to its end without a test for the end of `inner`.
[[gnu::always_inline]] inline std::string_view FieldOf(std::string_view inner) {
  std::size_t i = 0;
  while (i < inner.size() && IsSpace(inner[i])) ++i;
  if (inner.size() - i < 2 || inner[i] != '.' || !IsIdentStart(inner[i + 1])) return {};
  const std::size_t begin = ++i;
  while (IsIdent(inner.data()[++i])) {
  }
  const std::size_t stop = i;
  while (i < inner.size() && IsSpace(inner[i])) ++i;
  return i == inner.size() ? inner.substr(begin, stop - begin) : std::string_view{};
}

// The line of an action whose "{{" is at `open` in `text`.
std::uint32_t LineAt(std::string_view text, std::size_t open) {
  return 1 + static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + open, '\n'));
}

// The "{{" of the action that names `field`: the name follows it after spaces and a '.'.
const char* OpenOf(std::string_view field) {
  const char* p = field.data() - 1;
  while (IsSpace(p[-1])) --p;
  return p - kOpen.size();
}

// The first of two `brace`s in a row ("{{" or "}}") at or after `pos` in `text`, or npos;
// `find` finds the next single one. find("{{") would also call memcmp at each brace.
template <class Find>
[[gnu::always_inline]] inline std::size_t FindPair(std::string_view text, std::size_t pos,
                                                   char brace, Find find) {
  for (pos = find(text, pos, brace); pos < text.size(); pos = find(text, pos, brace)) {
    if (++pos < text.size() && text[pos] == brace) return pos - 1;
  }
  return std::string_view::npos;
}

// Braces are rare in a page, and the runs between actions are long enough for memchr to pay.
[[gnu::always_inline]] inline std::size_t FindOpen(std::string_view text, std::size_t pos) {
  return FindPair(text, pos, '{', [](std::string_view t, std::size_t from, char brace) {
    const void* hit =
        from < t.size() ? std::memchr(t.data() + from, brace, t.size() - from) : nullptr;
    return hit == nullptr ? t.size()
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
  });
}

// The inside of an action is short: sixteen bytes at a time, inline, beat a call to memchr.
[[gnu::always_inline]] inline std::size_t FindClose(std::string_view text, std::size_t pos) {
  return FindPair(text, pos, '}', [](std::string_view t, std::size_t from, char brace) {
    return FindFirstOf(t, from, t.size(), brace);
  });
}

}  // namespace

// Inline in Parse, which a request calls, and in ParseFS.
[[gnu::always_inline]] inline Result<void> Set::ParseOne(std::string_view name,
                                                         std::string_view text) {
  nodes_.push_back({Node::Kind::kTemplate, name});
  HtmlContext ctx(text);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = FindOpen(text, pos);
    const std::string_view literal = text.substr(pos, open - pos);
    if (!literal.empty()) nodes_.push_back({Node::Kind::kText, literal});
    if (open == std::string_view::npos) return {};
    ctx.Scan(open);
    // Lines are counted for a refusal only: a page that parses counts none.
    const auto fail = [&](std::string_view what) {
      return ParseError(name, LineAt(text, open), what);
    };

    const std::size_t close = FindClose(text, open + kOpen.size());
    if (close == std::string_view::npos) return fail("unclosed action");
    const std::string_view inner = text.substr(open + kOpen.size(), close - open - kOpen.size());
    const std::string_view field = FieldOf(inner);
    if (field.empty()) {
      if (std::all_of(inner.begin(), inner.end(), IsSpace)) {
        return fail("empty action");
      }
      // Only the head of a long action, which may run on to a far "}}".
      constexpr std::size_t kShown = 40;
      const std::string shown =
          inner.size() > kShown ? std::string(inner.substr(0, kShown)) + "..." : std::string(inner);
      return fail("unsupported action {{" + shown + "}}: only {{.Field}} is supported");
    }
    if (!ctx.Escapes()) {
      return fail("{{." + std::string(field) + "}} appears " + ctx.Where() +
                  ", which is not escaped for");
    }
    nodes_.push_back({Node::Kind::kField, field});
    pos = close + kClose.size();
    ctx.Skip(pos);
  }
}

Result<Set> Set::ParseFS(const embed::FileSet& fs, std::string_view pattern) {
  // The set is parsed where it is returned: moving a full one out would copy its inline nodes
  // (and GCC 12 at -O3 cannot see that they fit, -Wstringop-overread). Only when every return
  // returns this one object does the compiler build it in the caller's place.
  Result<Set> out = Set();
  const embed::FileSet::Matches files = fs.Glob(pattern);
  if (files.empty()) {
    out = Error{make_error_code(boost::system::errc::no_such_file_or_directory),
                "template: pattern matches no files: `" + std::string(pattern) + "`"};
  }
  for (const embed::File& f : files) {
    if (auto r = out->ParseOne(f.name, f.data); !r) {
      out = r.error();
      break;
    }
  }
  return out;
}

Result<Set> Set::Parse(std::string_view name, std::string_view text) {
  Result<Set> out = Set();  // built in place, as in ParseFS
  if (auto r = out->ParseOne(name, text); !r) out = r.error();
  return out;
}

Error Set::NoTemplate(std::string_view name) {
  return Fail("template: no template \"" + std::string(name) + "\" associated with template set");
}

Error Set::ExecuteError(std::string_view name, std::size_t first, const Node& n, bool found) const {
  // The template's text starts with its first node: a literal, or the action of a field.
  const Node& head = nodes_[first];
  const char* begin = head.kind == Node::Kind::kText ? head.text.data() : OpenOf(head.text);
  const char* open = OpenOf(n.text);
  const std::uint32_t line = 1 + static_cast<std::uint32_t>(std::count(begin, open, '\n'));
  const std::string field(n.text);
  return Fail(
      "template: " + std::string(name) + ":" + std::to_string(line) + ": executing \"" +
      std::string(name) + "\" at {{." + field + "}}: " +
      (found ? "field " + field + " is not text" : "the data record has no field " + field));
}

}  // namespace platform::htmltemplate
