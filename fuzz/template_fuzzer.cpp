// The template parser and the escaper, on the same input.
//
// The escaper: its output holds no NUL and none of < > " ' +, every '&' in it starts one of the
// character references it writes, and decoding those gives back the input with each NUL turned
// into U+FFFD.
//
// The parser: an accepted template renders as its own text with each action replaced by the
// field it names, so parsing loses no byte; rendering fails exactly at the first action whose
// field the record lacks or cannot print, with everything before it written. Rendered with
// hostile field values, each value comes out escaped, and the HTML tokenizer's state at the end
// of each printed value is the one it had at its start: the value cannot close the element or
// the attribute it stands in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "fuzz/check.hpp"
#include "platform/htmltemplate/context.hpp"
#include "platform/htmltemplate/escape.hpp"
#include "platform/htmltemplate/template_set.hpp"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

using fuzz::Check;
namespace ht = platform::htmltemplate;

constexpr std::string_view kName = "fuzz.html";

// The share page's fields, and one that is not text.
struct Record {
  std::string Version;
  std::string FileName;
  std::string UUID;
  int Count = 0;
};
BOOST_DESCRIBE_STRUCT(Record, (), (Version, FileName, UUID, Count))

// Letters only, and a different value each, so that a field printed in place of another shows.
const Record kSafe{"vv", "fff", "uuuu", 1};

// Each value tries to end the element text, the <title> or <textarea> text or the quoted
// attribute value it is printed in, and carries every byte the escaper replaces.
const Record kHostile{
    "</title><script>x</script>\"'&+<>\0"s,
    "\"><img src=x onerror=alert(1)>'\0\0"s,
    "</textarea>&amp;&#60;<!-- \r\n\t-->]]>`=+'\""s,
    2,
};

struct StringWriter {
  std::string out;
  void Write(std::string_view s) { out.append(s); }
};

std::string Escaped(std::string_view s) {
  StringWriter w;
  ht::WriteEscaped(w, s);
  return std::move(w.out);
}

// The character references the escaper writes, with what they stand for.
struct Reference {
  std::string_view text;
  char c;
};
constexpr Reference kReferences[] = {
    {"&#34;"sv, '"'}, {"&amp;"sv, '&'}, {"&#39;"sv, '\''},
    {"&#43;"sv, '+'}, {"&lt;"sv, '<'},  {"&gt;"sv, '>'},
};
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD"sv;

void CheckEscaper(std::string_view in) {
  const std::string out = Escaped(in);
  std::string decoded;
  for (std::size_t i = 0; i < out.size();) {
    const char c = out[i];
    Check(c != '\0', "the escaper writes a NUL");
    Check(c != '<' && c != '>' && c != '"' && c != '\'' && c != '+',
          "the escaper copies a character it must replace", out.substr(i, 1));
    if (c != '&') {
      decoded += c;
      ++i;
      continue;
    }
    const std::string_view rest = std::string_view(out).substr(i);
    const auto ref = std::find_if(std::begin(kReferences), std::end(kReferences),
                                  [&](const Reference& r) { return rest.starts_with(r.text); });
    Check(ref != std::end(kReferences), "the escaper writes a bare '&'", rest.substr(0, 8));
    decoded += ref->c;
    i += ref->text.size();
  }
  std::string want;
  for (const char c : in) {
    if (c == '\0') {
      want += kReplacementChar;
    } else {
      want += c;
    }
  }
  Check(decoded == want, "the escaped text does not decode to the input with NUL replaced");
}

// An action as the template's text shows it: the bytes from "{{" to the next "}}".
struct Action {
  std::size_t begin, end;
  std::string_view field;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdent(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Finds the actions of a template the parser accepted; each must be `{{.Field}}` with optional
// spaces inside the braces.
std::vector<Action> Actions(std::string_view text) {
  std::vector<Action> out;
  for (std::size_t pos = text.find("{{"); pos != std::string_view::npos;
       pos = text.find("{{", pos)) {
    const std::size_t close = text.find("}}", pos + 2);
    Check(close != std::string_view::npos, "the parser accepts an unclosed action");
    std::string_view inner = text.substr(pos + 2, close - pos - 2);
    while (!inner.empty() && IsSpace(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && IsSpace(inner.back())) inner.remove_suffix(1);
    Check(inner.size() >= 2 && inner[0] == '.' && IsIdentStart(inner[1]) &&
              std::all_of(inner.begin() + 1, inner.end(), IsIdent),
          "the parser accepts an action that is not {{.Field}}", inner);
    out.push_back({pos, close + 2, inner.substr(1)});
    pos = close + 2;
  }
  return out;
}

// The value that `field` prints, or none when the record has no such text field.
std::optional<std::string_view> TextField(const Record& r, std::string_view field) {
  if (field == "Version") return r.Version;
  if (field == "FileName") return r.FileName;
  if (field == "UUID") return r.UUID;
  return std::nullopt;
}

// What rendering `text` with `r` must write, up to the first action it cannot print, and where
// each printed value lies in it.
struct Expected {
  std::string out;
  std::vector<std::pair<std::size_t, std::size_t>> values;
  bool complete = true;
};

Expected Expand(std::string_view text, const std::vector<Action>& actions, const Record& r) {
  Expected e;
  std::size_t pos = 0;
  for (const Action& a : actions) {
    e.out.append(text.substr(pos, a.begin - pos));
    const auto value = TextField(r, a.field);
    if (!value) {
      e.complete = false;
      return e;
    }
    const std::size_t begin = e.out.size();
    e.out += Escaped(*value);
    e.values.emplace_back(begin, e.out.size());
    pos = a.end;
  }
  e.out.append(text.substr(pos));
  return e;
}

void CheckRender(const ht::Set& set, std::string_view text, const std::vector<Action>& actions,
                 const Record& r) {
  StringWriter w;
  const auto result = set.Execute(w, kName, r);
  const Expected e = Expand(text, actions, r);
  Check(result.has_value() == e.complete,
        result ? "rendering succeeds past a field the record cannot print"
               : "rendering fails though every field prints");
  Check(w.out == e.out, "the rendered page is not the template with each action replaced");

  ht::HtmlContext ctx(w.out);
  for (const auto& [begin, end] : e.values) {
    ctx.Scan(begin);
    Check(ctx.Escapes(), "a value is printed where nothing is escaped for", ctx.Where());
    const std::string where = ctx.Where();
    ctx.Scan(end);
    Check(ctx.Where() == where, "a printed value moves the tokenizer",
          w.out.substr(begin, end - begin));
  }
}

// A parse error names the template and a line of it.
void CheckParseError(std::string_view text, std::string_view message) {
  const std::string prefix = "template: "s + std::string(kName) + ":";
  Check(message.starts_with(prefix), "a parse error does not name the template", message);
  const std::string_view rest = message.substr(prefix.size());
  const std::size_t colon = rest.find(':');
  const std::string_view digits = rest.substr(0, colon);
  Check(colon != std::string_view::npos && !digits.empty() && digits.size() < 10 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }),
        "a parse error names no line", message);
  const auto line = std::stoul(std::string(digits));
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  Check(line >= 1 && line <= lines, "a parse error names a line the template lacks", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckEscaper(in);

  const auto set = ht::Set::Parse(kName, in);
  if (!set) {
    CheckParseError(in, set.error().message);
    return 0;
  }
  const std::vector<Action> actions = Actions(in);
  CheckRender(*set, in, actions, kSafe);
  CheckRender(*set, in, actions, kHostile);
  return 0;
}
