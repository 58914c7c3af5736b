#pragma once

// HTML templates with contextual escaping.
//
// A template is HTML text with actions of the one form `{{.Field}}`, which print a field of the
// data record, escaped for the place in the page where the action stands. Only element text
// (including the text of <title> and <textarea>) and quoted values of plain attributes are
// escaped for; an action anywhere else (inside a script, a style, a comment, a tag, an unquoted
// attribute value, a URL or event-handler attribute) is a parse error, so nothing is ever
// printed raw.

#include <concepts>
#include <string_view>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "platform/embed/file_set.hpp"
#include "platform/error/error.hpp"

namespace platform::htmltemplate {

template <class W>
concept Writer = requires(W& w, std::string_view s) { w.Write(s); };

// TODO(helper): Template, Set::Parse, Set::ParseFS, Set::Execute.

}  // namespace platform::htmltemplate
