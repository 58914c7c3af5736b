/*
 * Hands Contents to the response writer unchanged, whatever the request holds.
 */
#include "internal/handlers/handlers.hpp"

namespace handlers {

void FileData::Handler(platform::http::ResponseWriter& w,
                       const platform::http::Request& /*r*/) const {
  w.Write(Contents);
}

}  // namespace handlers
