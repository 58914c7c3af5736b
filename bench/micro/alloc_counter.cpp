// Replaces the global allocation functions of this binary, so that a benchmark can tell how many
// heap allocations a step makes and how many bytes stay allocated. Each form forwards to malloc.
#include "bench/micro/alloc_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Defining this leaves out every replacement operator below, so the three counters stay at zero
// and CountsAllocations returns false, which tells a benchmark not to report them.
#define MORV_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define MORV_BENCH_SANITIZED 1
#endif
#endif

namespace {

// Constant-initialised, so an operator new that runs during another file's static initialisation
// already finds valid counters. This one only grows; callers take the difference of two readings.
std::atomic<std::uint64_t> allocations{0};
// Signed, because the difference of two readings is negative when more was freed than allocated in
// between.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> live_blocks{0};

}  // namespace

namespace bench {

#ifdef MORV_BENCH_SANITIZED
bool CountsAllocations() { return false; }
#else
bool CountsAllocations() { return true; }
#endif

// Relaxed order keeps each counter exact by itself but sets no order between them, so readings of
// several while other threads allocate are not one snapshot.
std::uint64_t Allocations() { return allocations.load(std::memory_order_relaxed); }

std::int64_t LiveBytes() { return live_bytes.load(std::memory_order_relaxed); }

std::int64_t LiveBlocks() { return live_blocks.load(std::memory_order_relaxed); }

}  // namespace bench

#ifndef MORV_BENCH_SANITIZED

namespace {

// What malloc really gave, so that the bytes counted out on free match the ones counted in.
void* Counted(void* p) {
  // A failed allocation is passed on uncounted, and the calling operator decides between throwing
  // and returning null.
  if (p != nullptr) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  }
  return p;
}

// malloc(0) may return null, which operator new would take for a failure; asking for one byte
// avoids that.
void* Allocate(std::size_t size) { return Counted(std::malloc(size == 0 ? 1 : size)); }

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  // Rounds up to the next multiple: size 100 with alignment 64 gives 163 / 64 * 64 = 128, while
  // 128 stays 128.
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  return Counted(std::aligned_alloc(a, (size + a - 1) / a * a));
}

void Free(void* p) noexcept {
  // Deleting null is allowed and was never counted in, so it must not be counted out.
  if (p == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  // The size has to be read before the free, after which the block may no longer be touched.
  live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted once and fails with the
// same exception.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = AllocateAligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, align);
}

// Every delete form ends in Free, since free takes back blocks from both malloc and aligned_alloc;
// the size and alignment arguments are not needed.
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
// The nothrow delete forms are what a nothrow new expression calls when the constructor throws, so
// they must count the block out too.
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }

#endif
