#include "platform/http/request_state.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

namespace platform::http {

RequestState::RequestState(std::pmr::memory_resource* memory)
    : parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(Allocator(memory))),
      response(std::piecewise_construct, std::make_tuple(Allocator(memory)),
               std::make_tuple(Allocator(memory))),
      head(memory) {}

namespace request_state {

// Room for a plain request's fields, a small page as its body grows and the response head; a
// request with more draws on the heap past it. A client that sends a request slowly holds one.
constexpr std::size_t kBlockBytes = 4 * 1024;
// Blocks a thread keeps; a burst of more requests in flight at once allocates the rest.
constexpr std::size_t kKeptBlocks = 64;

struct Slot {
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  alignas(std::max_align_t) std::array<std::byte, kBlockBytes> bytes;
  std::pmr::monotonic_buffer_resource memory{bytes.data(), bytes.size()};
  std::optional<RequestState> state;
  Slot* next = nullptr;
};

namespace {

struct FreeSlots {
  FreeSlots() = default;
  FreeSlots(const FreeSlots&) = delete;
  FreeSlots& operator=(const FreeSlots&) = delete;
  ~FreeSlots() {
    while (top != nullptr) delete std::exchange(top, top->next);
  }

  Slot* top = nullptr;
  std::size_t count = 0;
};

thread_local FreeSlots free_slots;

}  // namespace

void GiveBack::operator()(Slot* slot) const {
  slot->state.reset();
  slot->memory.release();  // back to the start of the block
  if (free_slots.count == kKeptBlocks) {
    delete slot;
    return;
  }
  slot->next = std::exchange(free_slots.top, slot);
  ++free_slots.count;
}

}  // namespace request_state

PooledRequestState PooledRequestState::Take() {
  auto& free = request_state::free_slots;
  request_state::Slot* slot = free.top;
  if (slot != nullptr) {
    free.top = std::exchange(slot->next, nullptr);
    --free.count;
  } else {
    slot = new request_state::Slot;
  }
  PooledRequestState taken(slot);
  slot->state.emplace(&slot->memory);
  return taken;
}

RequestState* PooledRequestState::operator->() const { return &*slot_->state; }

}  // namespace platform::http
