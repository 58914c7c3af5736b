#pragma once

#include <atomic>
#include <cstddef>
#include <memory_resource>

namespace platform::http {

// Memory drawn from `upstream` and counted, so that what a loop's connections hold can be read
// from any thread. Only one thread allocates and frees through it, so no read-modify-write is
// needed.
class CountedMemory final : public std::pmr::memory_resource {
 public:
  explicit CountedMemory(std::pmr::memory_resource* upstream) : upstream_(upstream) {}

  [[nodiscard]] std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    void* p = upstream_->allocate(bytes, align);
    held_.store(Held() + bytes, std::memory_order_relaxed);
    return p;
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    upstream_->deallocate(p, bytes, align);
    held_.store(Held() - bytes, std::memory_order_relaxed);
  }

  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::pmr::memory_resource* upstream_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace platform::http
