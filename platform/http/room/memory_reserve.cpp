#include "platform/http/room/memory_reserve.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace platform::http {

namespace {

// Enough for what the loops allocate while room is being made, in blocks as small as what a
// connection frees: given back to the heap, they serve the allocation that failed and those
// after it, and can be taken again once closed connections have freed as much.
constexpr std::size_t kBlockBytes = 1024;
constexpr std::size_t kBlocks = 1024;
// And address space, mapped and never touched, so that it costs no memory: given back, it lets
// the heap grow where a bound on the address space is what ran short, for the requests under
// way to finish while room is made.
constexpr std::size_t kSpaceBytes = 32 * 1024 * 1024;

enum class State {
  kHeld,
  kGivenUp,   // or never taken
  kChanging,  // being given up or taken by a thread
};

std::array<void*, kBlocks> blocks{};
void* space = nullptr;
std::atomic<State> state{State::kGivenUp};

bool Take() {
  space = mmap(nullptr, kSpaceBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) return false;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks[i] = std::malloc(kBlockBytes);
    if (blocks[i] == nullptr) {
      for (std::size_t k = 0; k < i; ++k) std::free(blocks[k]);
      munmap(space, kSpaceBytes);
      return false;
    }
  }
  return true;
}

// How many times the reserve has been given up; each thread tries again once after each.
std::atomic<unsigned> times_given_up{0};
thread_local unsigned retried_after = 0;

// operator new's handler: gives the reserve back, so that the allocation is tried again and
// passes. A thread that finds it given up already tries once more, since what another thread
// gave back may serve it too; only then does the allocation fail, as without a handler.
void GiveBack() {
  State held = State::kHeld;
  while (!state.compare_exchange_weak(held, State::kChanging)) {
    if (held == State::kChanging) {
      held = State::kHeld;
      continue;
    }
    const unsigned times = times_given_up.load();
    if (std::exchange(retried_after, times) != times) return;
    throw std::bad_alloc();
  }
  for (void* block : blocks) std::free(block);
  munmap(space, kSpaceBytes);
  retried_after = times_given_up.fetch_add(1) + 1;
  state.store(State::kGivenUp);
}

}  // namespace

void MemoryReserve::Install() {
  (void)Held();
  std::set_new_handler(GiveBack);
}

bool MemoryReserve::Held() {
  State given_up = State::kGivenUp;
  if (state.load(std::memory_order_relaxed) == State::kGivenUp &&
      state.compare_exchange_strong(given_up, State::kChanging)) {
    state.store(Take() ? State::kHeld : State::kGivenUp);
  }
  return state.load(std::memory_order_relaxed) != State::kGivenUp;
}

}  // namespace platform::http
