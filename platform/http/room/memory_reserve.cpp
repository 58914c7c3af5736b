#include "platform/http/room/memory_reserve.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace platform::http {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Enough for what the loops allocate while room is being made, in blocks as small as what a
// connection frees: given back to the heap, they serve the allocation that failed and those
// after it, and can be taken again once closed connections have freed as much.
constexpr std::size_t kBlockBytes = 1024;
constexpr std::size_t kBlocks = 1024;
// And address space, mapped and never touched, so that it costs no memory: given back, it lets
// the heap grow where a bound on the address space is what ran short, for the requests under
// way to finish while room is made. In pieces, so that what the heap has left can be taken back
// even while it keeps some.
constexpr std::size_t kSpaceBytes = 1024 * 1024;
constexpr std::size_t kSpaces = 32;
// What one try takes back at most: a piece of address space and a thirty-second of the blocks,
// so that the reserve can be whole again 32 tries after it was given back.
constexpr std::size_t kBlocksATry = 32;

// The first try comes a while after memory ran short, for the closed connections' memory to be
// freed and the requests under way to have what they need; then one every kTryEvery, twice as
// far apart after each try that took nothing, up to kSlowestTry.
constexpr auto kRestAfterShortage = 1s;
constexpr auto kTryEvery = 10ms;
constexpr auto kSlowestTry = 1s;

// Empty where given back; a thread that gives back empties, a thread that takes back fills.
std::array<std::atomic<void*>, kBlocks> blocks{};
std::array<std::atomic<void*>, kSpaces> spaces{};
// How many blocks and spaces are held: the reserve is whole at kBlocks + kSpaces. It may read
// one off for a moment while a slot is filled or emptied.
std::atomic<std::ptrdiff_t> held{0};
constexpr auto kWhole = static_cast<std::ptrdiff_t>(kBlocks + kSpaces);

std::atomic<unsigned> times_given_back{0};
// When the next try is due, and how long after it the one after, in the clock's ticks.
std::atomic<Clock::rep> next_try{0};
std::atomic<Clock::rep> try_every{Clock::duration(kTryEvery).count()};

Clock::rep Now() { return Clock::now().time_since_epoch().count(); }

void* MapSpace() {
  void* p =
      mmap(nullptr, kSpaceBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Fills up to `n` empty slots of `slots` with what `take` returns, stopping at the first it
// cannot; `give` undoes a take whose slot another thread filled meanwhile. Returns how many.
template <std::size_t N, class Take, class Give>
std::size_t Fill(std::array<std::atomic<void*>, N>& slots, std::size_t n, Take take, Give give) {
  std::size_t filled = 0;
  for (auto& slot : slots) {
    if (filled == n) break;
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    void* p = take();
    if (p == nullptr) break;
    void* empty = nullptr;
    if (!slot.compare_exchange_strong(empty, p)) {
      give(p);
      continue;
    }
    held.fetch_add(1);
    ++filled;
  }
  return filled;
}

// Takes back up to `spaces_wanted` pieces of address space and `blocks_wanted` blocks; returns
// how many it took.
std::size_t Take(std::size_t spaces_wanted, std::size_t blocks_wanted) {
  const std::size_t space =
      Fill(spaces, spaces_wanted, MapSpace, [](void* p) { munmap(p, kSpaceBytes); });
  const std::size_t block = Fill(
      blocks, blocks_wanted, [] { return std::malloc(kBlockBytes); },
      [](void* p) { std::free(p); });
  return space + block;
}

// Gives back whatever is held; returns how many pieces.
std::size_t GiveBackHeld() {
  std::size_t freed = 0;
  for (auto& b : blocks) {
    if (void* p = b.exchange(nullptr)) {
      std::free(p);
      ++freed;
    }
  }
  for (auto& s : spaces) {
    if (void* p = s.exchange(nullptr)) {
      munmap(p, kSpaceBytes);
      ++freed;
    }
  }
  held.fetch_sub(static_cast<std::ptrdiff_t>(freed));
  return freed;
}

// Held by the thread giving back, so that threads that meet one shortage at once give back
// once: the others find nothing held and try their allocations again.
std::atomic_flag giving_back;
// Each thread tries an allocation again once after each time the reserve was given back.
thread_local unsigned retried_after = 0;

// operator new's handler: gives back what is held, so that the allocation is tried again and
// passes. A thread that finds nothing held tries once more if the reserve has been given back
// since its last try, as that may serve it too; only then does the allocation fail, as without
// a handler.
void GiveBack() {
  while (giving_back.test_and_set(std::memory_order_acquire)) sched_yield();
  if (held.load() > 0 && GiveBackHeld() > 0) {
    next_try.store(Now() + Clock::duration(kRestAfterShortage).count());
    times_given_back.fetch_add(1);
  }
  const unsigned times = times_given_back.load();
  giving_back.clear(std::memory_order_release);
  if (std::exchange(retried_after, times) != times) return;
  throw std::bad_alloc();
}

}  // namespace

void MemoryReserve::Install() {
  (void)Take(kSpaces, kBlocks);
  std::set_new_handler(GiveBack);
}

unsigned MemoryReserve::TimesGivenBack() { return times_given_back.load(); }

void MemoryReserve::TakeBack() {
  if (held.load(std::memory_order_relaxed) >= kWhole) return;
  const auto now = Now();
  auto due = next_try.load(std::memory_order_relaxed);
  const auto every = try_every.load(std::memory_order_relaxed);
  // One thread takes each turn.
  if (now < due || !next_try.compare_exchange_strong(due, now + every)) return;
  const auto slowest = Clock::duration(kSlowestTry).count();
  const auto fastest = Clock::duration(kTryEvery).count();
  try_every.store(Take(1, kBlocksATry) > 0 ? fastest : std::min(every * 2, slowest),
                  std::memory_order_relaxed);
}

}  // namespace platform::http
