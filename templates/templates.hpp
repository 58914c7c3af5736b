#pragma once

#include "platform/embed/file_set.hpp"

namespace templates {

// The page templates, compiled into the program: "share.html".
extern const platform::embed::FileSet FS;

}  // namespace templates
