#include "platform/http/loop/bump_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace platform::http {

struct BumpMemory::Piece {
  Piece* next;
  std::size_t bytes;  // of the whole piece, this record with it
  std::size_t align;
};

void* BumpMemory::Beyond(std::size_t bytes, std::size_t align) {
  align = std::max(align, alignof(Piece));
  // The memory handed out begins at the first multiple of `align` past the record.
  const std::size_t front = (sizeof(Piece) + align - 1) & ~(align - 1);
  if (bytes > SIZE_MAX - front) throw std::bad_alloc();
  void* raw = upstream_->allocate(front + bytes, align);
  beyond_ = ::new (raw) Piece{beyond_, front + bytes, align};
  return static_cast<std::byte*>(raw) + front;
}

void BumpMemory::GiveBack(Piece* piece) noexcept {
  beyond_ = piece->next;
  const Piece record = *piece;
  piece->~Piece();
  upstream_->deallocate(piece, record.bytes, record.align);
}

}  // namespace platform::http
