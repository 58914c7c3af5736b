#include <mimalloc.h>

#include <cstddef>
#include <new>

#include "platform/http/loop/allocate_as_new.hpp"
#include "platform/http/loop/heap.hpp"

namespace platform::http {

void ReturnFreedPagesPromptly() {
  // By default a freed page is kept committed for a while in case the thread needs it again,
  // and only given back when the thread next calls the heap; a loop that has gone idle after a
  // burst would keep it for good.
#if MI_MALLOC_VERSION >= 210
  mi_option_set(mi_option_purge_delay, 0);
#else
  mi_option_set(mi_option_decommit_delay, 0);
#endif
}

}  // namespace platform::http

// The shared mimalloc's own operator new cannot see the program's new-handler, and ends the
// process where it should call it.
void* operator new(std::size_t n) {
  return platform::http::AllocateAsNew([n] { return mi_malloc(n); });
}
void* operator new[](std::size_t n) {
  return platform::http::AllocateAsNew([n] { return mi_malloc(n); });
}
void* operator new(std::size_t n, std::align_val_t a) {
  return platform::http::AllocateAsNew(
      [n, a] { return mi_malloc_aligned(n, static_cast<std::size_t>(a)); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return platform::http::AllocateAsNew(
      [n, a] { return mi_malloc_aligned(n, static_cast<std::size_t>(a)); });
}
