#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace platform::http {

// Memory of its own for the one operation at a time that something long-lived waits on, so that
// its waits never allocate: Asio cannot unwind from an allocation that fails as it starts a wait
// inside a coroutine, and a connection that lost a wait would be gone without an answer. A larger
// block, or a second at once, comes from the heap as usual.
template <std::size_t Bytes>
class WaitMemory {
 public:
  template <class T>
  class Allocator {
   public:
    using value_type = T;

    explicit Allocator(WaitMemory& m) : m_(&m) {}
    template <class U>
    Allocator(const Allocator<U>& other) : m_(other.m_) {}  // NOLINT: rebinding converts

    T* allocate(std::size_t n) { return static_cast<T*>(m_->Take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t /*n*/) { m_->Give(p); }

    friend bool operator==(const Allocator& a, const Allocator& b) { return a.m_ == b.m_; }

   private:
    template <class>
    friend class Allocator;
    WaitMemory* m_;
  };

  WaitMemory() = default;
  WaitMemory(const WaitMemory&) = delete;
  WaitMemory& operator=(const WaitMemory&) = delete;

  template <class T = std::byte>
  Allocator<T> Get() {
    return Allocator<T>(*this);
  }

 private:
  void* Take(std::size_t bytes) {
    if (bytes <= block_.size() && !taken_) {
      taken_ = true;
      return block_.data();
    }
    return ::operator new(bytes);
  }

  void Give(void* p) {
    if (p == block_.data()) {
      taken_ = false;
    } else {
      ::operator delete(p);
    }
  }

  alignas(std::max_align_t) std::array<std::byte, Bytes> block_{};
  bool taken_ = false;
};

}  // namespace platform::http
