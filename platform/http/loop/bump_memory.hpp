#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>

namespace platform::http {

// Memory handed out front to back from a block of its own, and past it from `upstream`, all of it
// given back at once by Release: what one request or one head draws on. As
// std::pmr::monotonic_buffer_resource does, but with the block's path inline and nothing else on
// it, since every request takes a few pieces; what goes past the block is a piece of its own
// upstream, so a large body goes back to the system as the upstream gives it.
class BumpMemory final : public std::pmr::memory_resource {
 public:
  BumpMemory(std::span<std::byte> block, std::pmr::memory_resource* upstream)
      : block_(block), upstream_(upstream) {}
  BumpMemory(const BumpMemory&) = delete;
  BumpMemory& operator=(const BumpMemory&) = delete;
  ~BumpMemory() override { Release(); }

  // Everything handed out goes: the block is free again, and what came from upstream goes back.
  void Release() noexcept {
    used_ = 0;
    while (beyond_ != nullptr) GiveBack(beyond_);
  }

 private:
  // A piece taken from upstream, before the memory handed out.
  struct Piece;

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // Aligned as an address: the block itself may be aligned less.
    const auto base = reinterpret_cast<std::uintptr_t>(block_.data());
    const std::size_t at = ((base + used_ + align - 1) & ~(align - 1)) - base;
    if (at <= block_.size() && bytes <= block_.size() - at) {
      used_ = at + bytes;
      return block_.data() + at;
    }
    return Beyond(bytes, align);
  }
  // Each piece goes at Release.
  void do_deallocate(void* /*p*/, std::size_t /*bytes*/, std::size_t /*align*/) override {}
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  void* Beyond(std::size_t bytes, std::size_t align);
  void GiveBack(Piece* piece) noexcept;

  std::span<std::byte> block_;
  std::pmr::memory_resource* upstream_;
  std::size_t used_ = 0;
  Piece* beyond_ = nullptr;
};

}  // namespace platform::http
