#pragma once

#include <span>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "platform/error/error.hpp"

namespace platform::embed {

struct File {
  std::string_view name;
  std::string_view data;
};

// A read-only set of files laid into the program at build time (see cmake/embed_files.cmake).
// It only views the files it is given, which must outlive it; the generated sets hold static
// arrays, so they can be constant-initialised and used from anywhere in the process.
class FileSet {
 public:
  // Glob's matches; a few are held without allocating.
  using Matches = boost::container::small_vector<File, 4>;

  constexpr explicit FileSet(std::span<const File> files) : files_(files) {}

  // Returns the bytes of the file named `name`, or an error whose code is
  // no_such_file_or_directory. Inline, as a page that reads its file for each request calls it.
  [[nodiscard]] Result<std::string_view> ReadFile(std::string_view name) const {
    for (const File& f : files_) {
      if (f.name == name) return f.data;
    }
    return NotFound(name);
  }

  // Returns the files whose names match the shell pattern `pattern`, in the set's order, so that
  // they need not be looked up again to be read. The syntax is fnmatch(3)'s with FNM_PATHNAME:
  // '*' and '?' never match '/'. A malformed pattern matches nothing.
  [[nodiscard]] Matches Glob(std::string_view pattern) const;

 private:
  [[nodiscard]] static Error NotFound(std::string_view name);

  std::span<const File> files_;
};

}  // namespace platform::embed
