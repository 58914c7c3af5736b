#include "platform/http/memory_reserve.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace platform::http {

namespace {

// Enough for what the loops allocate while room is being made, in blocks small enough to come
// from the heap: given back there, they serve the allocation that failed and those after it,
// and the heap can hand them out again once closed connections have freed their memory.
constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr std::size_t kBlocks = 64;

enum class State { kNone, kHeld, kGivenUp };

std::array<void*, kBlocks> blocks{};
std::atomic<State> state{State::kNone};
std::atomic<bool> ran_short{false};

bool Take() {
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks[i] = std::malloc(kBlockBytes);
    if (blocks[i] == nullptr) {
      for (std::size_t k = 0; k < i; ++k) std::free(blocks[k]);
      return false;
    }
  }
  return true;
}

// operator new's handler: gives the reserve back, so that the allocation is tried again and
// passes; with none left, fails it as without a handler.
void GiveBack() {
  State held = State::kHeld;
  if (!state.compare_exchange_strong(held, State::kNone)) throw std::bad_alloc();
  for (void* block : blocks) std::free(block);
  state.store(State::kGivenUp);
  ran_short.store(true);
}

}  // namespace

void MemoryReserve::Install() {
  if (Take()) state.store(State::kHeld);
  std::set_new_handler(GiveBack);
}

bool MemoryReserve::RanShort() {
  if (state.load(std::memory_order_relaxed) == State::kGivenUp) {
    State given_up = State::kGivenUp;
    if (state.compare_exchange_strong(given_up, State::kNone)) {
      state.store(Take() ? State::kHeld : State::kGivenUp);
    }
  }
  return ran_short.load(std::memory_order_relaxed) && ran_short.exchange(false);
}

}  // namespace platform::http
