/*
 * Reports through Error, whose write is over before _Exit skips cleanup.
 */
#include <cstdlib>

#include "internal/errx/errx.hpp"

namespace errx {

void Perror(const platform::Error& err) { Error(err.message); }

void FatalPerror(const platform::Error& err) {
  Perror(err);
  std::_Exit(1);
}

}  // namespace errx
