#pragma once

#include <string_view>

namespace platform::http {

// Returns the media type of an unlabelled body by the WHATWG MIME Sniffing rules
// (https://mimesniff.spec.whatwg.org/, sections 7.1 and 7.2), reading at most its first 512
// bytes: "text/html; charset=utf-8" for a body that begins (after whitespace) with an HTML
// signature, the signature's type for the other known formats, otherwise
// "text/plain; charset=utf-8" when no binary byte is seen and "application/octet-stream" when
// one is. The views are static strings.
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http
