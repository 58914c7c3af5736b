#include "internal/handlers/handlers.hpp"

#include "platform/htmltemplate/template_set.hpp"
#include "templates/templates.hpp"

namespace handlers {

void ShareData::Handler(platform::http::ResponseWriter& w,
                        const platform::http::Request& /*r*/) const {
  // Parsed anew for every request; value() throws when the set cannot be had.
  const auto tmpl = platform::htmltemplate::Set::ParseFS(templates::FS, "share.html").value();
  // A failure while rendering only cuts the page short.
  (void)tmpl.Execute(w, "share.html", *this);
}

}  // namespace handlers
