/*
 * Prefixes the text and passes one finished line to WriteStdout.
 */
#include <string>

#include "internal/errx/errx.hpp"

namespace errx {

void Error(std::string_view err) {
  std::string line = "error: morv: ";
  line += err;
  line += '\n';
  WriteStdout(line);
}

}  // namespace errx
