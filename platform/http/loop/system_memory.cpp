/*
 * Sends allocations below kSystemBlockBytes to the heap and maps the rest from the system. Freeing
 * chooses by size alone, so it must be given the size that was allocated.
 */
#include "platform/http/loop/system_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "platform/http/loop/allocate_as_new.hpp"

namespace platform::http {

namespace {

class SystemBacked final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (bytes < kSystemBlockBytes) return std::pmr::new_delete_resource()->allocate(bytes, align);
    // Pages are aligned past anything an allocation asks for.
    return AllocateAsNew([bytes]() -> void* {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // MAP_FAILED is not null, so a failure is turned into null.
      return p == MAP_FAILED ? nullptr : p;
    });
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (bytes < kSystemBlockBytes) {
      std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    } else {
      // The length is rounded up to whole pages: 20000 bytes unmaps five of 4096.
      munmap(p, bytes);
    }
  }

  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

std::pmr::memory_resource* SystemBackedMemory() {
  // Made once, even when threads race to the first call.
  static SystemBacked memory;
  return &memory;
}

}  // namespace platform::http
