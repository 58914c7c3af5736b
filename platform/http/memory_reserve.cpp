#include "platform/http/memory_reserve.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace platform::http {

namespace {

// Enough for what the loops allocate while room is being made, in blocks as small as what a
// connection frees: given back to the heap, they serve the allocation that failed and those
// after it, and can be taken again once closed connections have freed as much.
constexpr std::size_t kBlockBytes = 1024;
constexpr std::size_t kBlocks = 2048;

enum class State { kNone, kHeld, kGivenUp };

std::array<void*, kBlocks> blocks{};
std::atomic<State> state{State::kNone};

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
}

}  // namespace

void MemoryReserve::Install() {
  if (Take()) state.store(State::kHeld);
  std::set_new_handler(GiveBack);
}

bool MemoryReserve::Held() {
  State given_up = State::kGivenUp;
  if (state.load(std::memory_order_relaxed) == State::kGivenUp &&
      state.compare_exchange_strong(given_up, State::kNone)) {
    state.store(Take() ? State::kHeld : State::kGivenUp);
  }
  return state.load(std::memory_order_relaxed) != State::kGivenUp;
}

}  // namespace platform::http
