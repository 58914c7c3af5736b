#include <string_view>

#include "internal/handlers/handlers.hpp"
#include "platform/htmltemplate/template_set.hpp"
#include "templates/templates.hpp"

namespace handlers {

namespace {

constexpr std::string_view kPage = "share.html";

}  // namespace

// Flattened: the execution of the page and its writes, which the compiler sees, are inlined
// here rather than called one by one.
[[gnu::flatten]] void ShareData::Handler(platform::http::ResponseWriter& w,
                                         const platform::http::Request& /*r*/) const {
  // Read and parsed anew for every request: one file, so one lookup and no pattern to match.
  // value() throws when the file is missing or does not parse; each result is used where it was
  // built rather than moved out of it.
  const auto text = templates::FS.ReadFile(kPage);
  const auto tmpl = platform::htmltemplate::Set::Parse(kPage, text.value());
  // A failure while rendering only cuts the page short.
  (void)tmpl.value().Execute(w, kPage, *this);
}

}  // namespace handlers
