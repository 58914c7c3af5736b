#include <mimalloc.h>

#include <cstddef>
#include <new>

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

namespace {

// Allocates as operator new must: while the heap has no memory, the new-handler is called and
// the allocation tried again, and only without one does it fail, by throwing. The shared
// mimalloc's own operator new cannot see the program's new-handler, and ends the process
// instead.
template <class Allocate>
void* New(Allocate allocate) {
  for (;;) {
    if (void* p = allocate()) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

}  // namespace platform::http

void* operator new(std::size_t n) {
  return platform::http::New([n] { return mi_malloc(n); });
}
void* operator new[](std::size_t n) {
  return platform::http::New([n] { return mi_malloc(n); });
}
void* operator new(std::size_t n, std::align_val_t a) {
  return platform::http::New([n, a] { return mi_malloc_aligned(n, static_cast<std::size_t>(a)); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return platform::http::New([n, a] { return mi_malloc_aligned(n, static_cast<std::size_t>(a)); });
}
