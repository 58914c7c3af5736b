#include "platform/embed/file_set.hpp"

#include <fnmatch.h>

#include <string>

namespace platform::embed {

Result<std::string_view> FileSet::ReadFile(std::string_view name) const {
  for (const File& f : files_) {
    if (f.name == name) return f.data;
  }
  return Error{make_error_code(boost::system::errc::no_such_file_or_directory),
               "open " + std::string(name) + ": file does not exist"};
}

std::vector<std::string_view> FileSet::Glob(std::string_view pattern) const {
  const std::string pat(pattern);
  std::vector<std::string_view> names;
  for (const File& f : files_) {
    // The generated names are NUL-terminated literals, so data() is a C string.
    if (fnmatch(pat.c_str(), std::string(f.name).c_str(), FNM_PATHNAME) == 0) {
      names.push_back(f.name);
    }
  }
  return names;
}

}  // namespace platform::embed
