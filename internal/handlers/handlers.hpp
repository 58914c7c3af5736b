#pragma once

#include <string>

#include <boost/describe/class.hpp>

#include "platform/http/handler.hpp"

namespace handlers {

// The share page's record; the page's template reaches the fields by name.
struct ShareData {
  std::string Version;
  std::string FileName;
  std::string UUID;

  // Renders "share.html" from the compiled-in templates with this record. A template set that
  // yields no such template, or one that does not parse, throws: that ends the request.
  void Handler(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
};
BOOST_DESCRIBE_STRUCT(ShareData, (), (Version, FileName, UUID))

// The file endpoint's record.
struct FileData {
  std::string Contents;

  // Answers with Contents as the body.
  void Handler(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
};

}  // namespace handlers
