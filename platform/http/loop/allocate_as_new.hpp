#pragma once

#include <new>

namespace platform::http {

// Allocates as operator new must: while `allocate` finds no memory (returns null), the
// new-handler is called and the allocation tried again, and only without one does it fail, by
// throwing. So that memory held aside for a shortage serves every allocation that the server
// makes past the heap's own.
template <class Allocate>
void* AllocateAsNew(Allocate allocate) {
  for (;;) {
    if (void* p = allocate()) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace platform::http
