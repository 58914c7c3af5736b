#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <utility>

namespace platform::http {

// Memory drawn from `upstream` and counted, so that what a loop's connections hold can be read
// from any thread. Only one thread allocates and frees through it, so no read-modify-write is
// needed.
class CountedMemory final : public std::pmr::memory_resource {
 public:
  explicit CountedMemory(std::pmr::memory_resource* upstream) : upstream_(upstream) {}

  [[nodiscard]] std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

  // Counts `bytes` held on the loop's behalf that were allocated elsewhere, until Uncount.
  void Count(std::size_t bytes) { held_.store(Held() + bytes, std::memory_order_relaxed); }
  void Uncount(std::size_t bytes) { held_.store(Held() - bytes, std::memory_order_relaxed); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    void* p = upstream_->allocate(bytes, align);
    Count(bytes);
    return p;
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    upstream_->deallocate(p, bytes, align);
    Uncount(bytes);
  }

  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::pmr::memory_resource* upstream_;
  std::atomic<std::size_t> held_{0};
};

// An object in memory that `memory` gives, given back to it when the object goes.
template <class T>
struct FreeTo {
  std::pmr::memory_resource* memory;
  void operator()(T* p) const { std::pmr::polymorphic_allocator<T>(memory).delete_object(p); }
};
template <class T>
using Placed = std::unique_ptr<T, FreeTo<T>>;

template <class T, class... Args>
Placed<T> PlaceIn(std::pmr::memory_resource* memory, Args&&... args) {
  std::pmr::polymorphic_allocator<T> a(memory);
  return Placed<T>(a.template new_object<T>(std::forward<Args>(args)...), FreeTo<T>{memory});
}

}  // namespace platform::http
