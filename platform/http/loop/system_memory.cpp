#include "platform/http/loop/system_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace platform::http {

namespace {

class SystemBacked final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (bytes < kSystemBlockBytes) return std::pmr::new_delete_resource()->allocate(bytes, align);
    // Pages are aligned past anything an allocation asks for. A refusal goes to operator new's
    // handler, as operator new's own would, so that memory held aside for a shortage serves
    // these too.
    for (;;) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) return p;
      const std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) throw std::bad_alloc();
      handler();
    }
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (bytes < kSystemBlockBytes) {
      std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    } else {
      munmap(p, bytes);
    }
  }

  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

std::pmr::memory_resource* SystemBackedMemory() {
  static SystemBacked memory;
  return &memory;
}

}  // namespace platform::http
