/*
 * Repeats write until no bytes remain or an error other than EINTR occurs.
 */
#include <cerrno>

#include <unistd.h>

#include "internal/errx/errx.hpp"

namespace errx {

void WriteStdout(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // If 3 of 10 bytes went out, the next pass sends 7.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace errx
