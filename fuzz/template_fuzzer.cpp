// The template parser and the escaper, on the same input.
//
// The escaper: its output holds no NUL and none of < > " ' +, every '&' in it starts one of the
// character references it writes, and decoding those gives back the input with each NUL turned
// into U+FFFD.
//
// The parser: it accepts exactly the templates whose actions all follow the action grammar and
// stand where values are escaped for, and a refusal names the action at fault and its line. An
// accepted template renders as its own text with each action replaced by the field it names, so
// parsing loses no byte; rendering fails exactly at the first action whose field the record
// lacks or cannot print, with everything before it written. Rendered with hostile field values,
// each value comes out escaped, and the HTML tokenizer's state at the end of each printed value
// is the one it had at its start: the value cannot close the element or the attribute it stands
// in.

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

// The action grammar as the template language states it, in sets of the oracle's own: a field
// name is ASCII letters, digits and '_', not beginning with a digit, and only spaces, tabs, CRs
// and LFs may stand around `.Field` inside the braces.
constexpr std::string_view kActionSpace = " \t\r\n"sv;
constexpr std::string_view kNameStart = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"sv;
constexpr std::string_view kNameRest =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789"sv;

// An action as the template's text shows it: the bytes from "{{" to the next "}}".
struct Action {
  enum class Form { kField, kEmpty, kOther, kUnclosed };
  Form form;
  std::size_t begin, end;  // end is npos for an unclosed one
  std::size_t line;        // of its "{{"
  std::string_view inner;  // between the braces
  std::string_view field;  // for a kField
};

Action Classify(std::string_view text, std::size_t begin, std::size_t close) {
  Action a{Action::Form::kOther, begin, std::string_view::npos, 0, {}, {}};
  a.line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + begin, '\n')) + 1;
  if (close == std::string_view::npos) {
    a.form = Action::Form::kUnclosed;
    return a;
  }
  a.end = close + 2;
  a.inner = text.substr(begin + 2, close - begin - 2);
  const std::size_t first = a.inner.find_first_not_of(kActionSpace);
  if (first == std::string_view::npos) {
    a.form = Action::Form::kEmpty;
    return a;
  }
  const std::string_view trimmed =
      a.inner.substr(first, a.inner.find_last_not_of(kActionSpace) - first + 1);
  if (trimmed.size() >= 2 && trimmed[0] == '.' &&
      kNameStart.find(trimmed[1]) != std::string_view::npos &&
      trimmed.find_first_not_of(kNameRest, 1) == std::string_view::npos) {
    a.form = Action::Form::kField;
    a.field = trimmed.substr(1);
  }
  return a;
}

// The actions of a template up to the first that is not `{{.Field}}`, which ends the parse.
std::vector<Action> Actions(std::string_view text) {
  std::vector<Action> out;
  for (std::size_t pos = text.find("{{"); pos != std::string_view::npos;
       pos = text.find("{{", pos)) {
    out.push_back(Classify(text, pos, text.find("}}", pos + 2)));
    if (out.back().form != Action::Form::kField) break;
    pos = out.back().end;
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

// A parse error names the template and a line of it. The parser reads the actions in order, so
// it refuses the first that is not `{{.Field}}`, or a `{{.Field}}` before it whose place is not
// escaped for, and names the line where that action begins.
void CheckParseError(std::string_view text, const std::vector<Action>& actions,
                     std::string_view message) {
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

  const auto refuses = [&](const Action& a) {
    const std::string at = prefix + std::to_string(a.line) + ": ";
    switch (a.form) {
      case Action::Form::kField: {
        const std::string head = at + "{{." + std::string(a.field) + "}} appears ";
        return message.starts_with(head) && message.ends_with(", which is not escaped for");
      }
      case Action::Form::kEmpty:
        return message == at + "empty action";
      case Action::Form::kUnclosed:
        return message == at + "unclosed action";
      case Action::Form::kOther: {
        constexpr std::size_t kShown = 40;
        const std::string shown = a.inner.size() > kShown
                                      ? std::string(a.inner.substr(0, kShown)) + "..."
                                      : std::string(a.inner);
        return message == at + "unsupported action {{" + shown + "}}: only {{.Field}} is supported";
      }
    }
    return false;
  };
  Check(std::any_of(actions.begin(), actions.end(), refuses),
        "the parser refuses a template, but not where its grammar and its contexts do", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckEscaper(in);

  const std::vector<Action> actions = Actions(in);
  const auto set = ht::Set::Parse(kName, in);
  if (!set) {
    CheckParseError(in, actions, set.error().message);
    return 0;
  }
  if (!actions.empty() && actions.back().form != Action::Form::kField) {
    fuzz::Fail("the parser accepts an action that is not {{.Field}}",
               in.substr(actions.back().begin, 40));
  }
  CheckRender(*set, in, actions, kSafe);
  CheckRender(*set, in, actions, kHostile);
  return 0;
}
