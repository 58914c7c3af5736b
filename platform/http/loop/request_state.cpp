#include "platform/http/loop/request_state.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <utility>

namespace platform::http {

RequestState::RequestState(std::pmr::memory_resource* memory)
    : head(memory),
      fields(memory),
      decoded_path(memory),
      response(std::piecewise_construct, std::make_tuple(Allocator(memory)),
               std::make_tuple(Allocator(memory))),
      response_head(memory) {}

boost::system::result<BodyParser*> RequestState::ReadyBody(BodyFraming f) {
  body.emplace(std::piecewise_construct, std::make_tuple(),
               std::make_tuple(Allocator(head.get_allocator().resource())));
  if (const auto ec = StartBody(*body, f)) return ec;
  return &*body;
}

namespace request_state {

// Blocks a pool keeps; a burst of more requests in flight at once allocates the rest.
constexpr std::size_t kKeptBlocks = 64;

void GiveBack::operator()(Slot* slot) const {
  RequestPool* pool = slot->pool;
  slot->state.reset();
  slot->memory.release();  // back to the start of the block
  pool->memory_.Uncount(sizeof(Slot));
  if (pool->kept_ == kKeptBlocks) {
    delete slot;
    return;
  }
  slot->next = std::exchange(pool->free_, slot);
  ++pool->kept_;
}

}  // namespace request_state

RequestPool::~RequestPool() {
  while (free_ != nullptr) delete std::exchange(free_, free_->next);
}

PooledRequestState RequestPool::Take() {
  request_state::Slot* slot = free_;
  if (slot != nullptr) {
    free_ = std::exchange(slot->next, nullptr);
    --kept_;
  } else {
    slot = new request_state::Slot(*this, &memory_);
  }
  memory_.Count(sizeof(request_state::Slot));
  PooledRequestState taken({slot, request_state::GiveBack{}});
  slot->state.emplace(&slot->memory);
  return taken;
}

}  // namespace platform::http
