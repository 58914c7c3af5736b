#include "platform/embed/file_set.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <string>

namespace platform::embed {

namespace {

// A NUL-terminated copy of a view for fnmatch, on the stack when it is short.
class CString {
 public:
  explicit CString(std::string_view s) : bytes_(s.begin(), s.end()) { bytes_.push_back('\0'); }
  [[nodiscard]] const char* Get() const { return bytes_.data(); }

 private:
  boost::container::small_vector<char, 128> bytes_;
};

}  // namespace

Error FileSet::NotFound(std::string_view name) {
  return Error{make_error_code(boost::system::errc::no_such_file_or_directory),
               "open " + std::string(name) + ": file does not exist"};
}

FileSet::Matches FileSet::Glob(std::string_view pattern) const {
  Matches matches;
  // A pattern without a wildcard, an escape or a NUL (where fnmatch would stop reading it)
  // matches only the name it spells, which is the common case of asking for one file.
  const auto special = [](char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\' || c == '\0';
  };
  if (std::none_of(pattern.begin(), pattern.end(), special)) {
    for (const File& f : files_) {
      if (f.name == pattern) matches.push_back(f);
    }
    return matches;
  }
  const CString pat(pattern);
  for (const File& f : files_) {
    if (fnmatch(pat.Get(), CString(f.name).Get(), FNM_PATHNAME) == 0) matches.push_back(f);
  }
  return matches;
}

}  // namespace platform::embed
