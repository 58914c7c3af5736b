#pragma once

// HTML templates with contextual escaping.
//
// A template is HTML text with actions of the one form `{{.Field}}`, which print a field of the
// data record, escaped for the place in the page where the action stands. Field is a name of
// ASCII letters, digits and '_' that does not begin with a digit; spaces, tabs, CRs and LFs may
// stand around `.Field` inside the braces. Only element text (including the text of <title> and
// <textarea>) and quoted values of plain attributes are escaped for; an action anywhere else
// (inside a script, a style, a comment, a tag, an unquoted attribute value, a URL, event-handler,
// style or srcdoc attribute, or anywhere after an <svg> or <math> start tag) is a parse error, so
// nothing is ever printed raw. The place is decided once, at parse time; text outside actions is
// copied unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/container/small_vector.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "platform/embed/file_set.hpp"
#include "platform/error/error.hpp"
#include "platform/htmltemplate/escape.hpp"

namespace platform::htmltemplate {

// A set of parsed templates, each named after its file. It views the bytes it was parsed from.
class Set {
 public:
  // Parses each file of `fs` whose name matches `pattern` (FileSet::Glob) into a template named
  // after the file. Fails when no file matches or a file does not parse; the message reads
  // "template: <file>:<line>: <what>".
  static Result<Set> ParseFS(const embed::FileSet& fs, std::string_view pattern);

  // Parses `text` as the template `name`. The set views `name` and `text`, which must outlive it.
  static Result<Set> Parse(std::string_view name, std::string_view text);

  // Executes the template `name` with the fields of `data`, a record described with
  // BOOST_DESCRIBE_STRUCT whose printed fields convert to std::string_view. Fails on an unknown
  // template, or on an action whose field the record lacks or cannot print as text; what was
  // written before the failing action stays written. A failed write is the writer's business.
  template <Writer W, class T>
  Result<void> Execute(W& w, std::string_view name, const T& data) const;

 private:
  // The templates lie one after another in `nodes_`, each a kTemplate node carrying its name
  // and followed by its text and field nodes. A page of up to seven actions fits in the inline
  // nodes, so parsing it allocates nothing. A field's line is not kept: only a message needs it,
  // and counts it then.
  struct Node {
    enum class Kind : std::uint8_t { kTemplate, kText, kField };
    Kind kind;
    std::string_view text;  // the template's name, the literal text or the field's name
  };

  Set() = default;
  [[nodiscard]] Result<void> ParseOne(std::string_view name, std::string_view text);
  // Returns the index of the first node of template `name`, or 0 when the set has none: its
  // first node is at least the one after a kTemplate node.
  [[nodiscard]] std::size_t Find(std::string_view name) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].kind == Node::Kind::kTemplate && SameText(nodes_[i].text, name)) return i + 1;
    }
    return 0;
  }
  // A set is mostly asked for a template by the very view that named it when it was parsed,
  // which is equal without a comparison of its bytes.
  static bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.data() == b.data() || a == b);
  }
  // Execute's failure for a name that the set holds no template of.
  [[nodiscard]] static Error NoTemplate(std::string_view name);
  // The failure at field node `n` of the template `name`, whose first node is `first`.
  [[nodiscard]] Error ExecuteError(std::string_view name, std::size_t first, const Node& n,
                                   bool found) const;

  static constexpr std::size_t kInlineNodes = 16;
  boost::container::small_vector<Node, kInlineNodes> nodes_;
};

template <Writer W, class T>
Result<void> Set::Execute(W& w, std::string_view name, const T& data) const {
  static_assert(boost::describe::has_describe_members<T>::value,
                "the data record must be described with BOOST_DESCRIBE_STRUCT");
  using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                           boost::describe::mod_inherited>;

  const std::size_t first = Find(name);
  if (first == 0) return NoTemplate(name);
  for (std::size_t i = first; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.kind == Node::Kind::kTemplate) break;
    if (n.kind == Node::Kind::kText) {
      w.Write(n.text);
      continue;
    }
    bool found = false;
    bool printed = false;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      if (found || std::string_view(d.name) != n.text) return;
      found = true;
      using M = std::remove_cvref_t<decltype(data.*d.pointer)>;
      // A pointer converts too, but a null one would not be text.
      if constexpr (std::is_convertible_v<const M&, std::string_view> && !std::is_pointer_v<M>) {
        WriteEscaped(w, std::string_view(data.*d.pointer));
        printed = true;
      }
    });
    if (!printed) return ExecuteError(name, first, n, found);
  }
  return {};
}

}  // namespace platform::htmltemplate
