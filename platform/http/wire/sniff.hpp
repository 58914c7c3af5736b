#pragma once

#include <string_view>

namespace platform::http {

// Returns the media type of an unlabelled body by the WHATWG MIME Sniffing standard: the rules
// of section 7.1 for a resource of unknown type (taken as scriptable, so HTML, XML and PDF are
// recognised), with the font patterns of section 6.3 added, applied to the first 512 bytes only.
// A body that begins, after whitespace, with an HTML tag gets "text/html; charset=utf-8"; another
// known signature gets its type; anything else gets "application/octet-stream" if it holds a
// binary data byte, otherwise "text/plain; charset=utf-8". The text types carry a charset, which
// the standard leaves out. An empty body gets "text/plain; charset=utf-8" too, but callers send
// an empty body without a content type, so they should not ask. The views are static strings.
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http
