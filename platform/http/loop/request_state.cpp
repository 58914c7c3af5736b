/*
 * Ties the parts of a request's state to one memory resource, and frees the blocks a pool has
 * kept.
 */
#include "platform/http/loop/request_state.hpp"

#include <cstring>
#include <tuple>
#include <utility>

namespace platform::http {

RequestState::RequestState(std::pmr::memory_resource* from)
    : memory(from),
      decoded_path(from),
      response(std::piecewise_construct, std::make_tuple(Allocator(from)),
               std::make_tuple(Allocator(from))) {}

// Nothing here frees the copy: it lasts until the memory takes its block back, and `head` dangles
// after that.
void RequestState::KeepHead(std::string_view bytes) {
  char* copy = std::pmr::polymorphic_allocator<char>(memory).allocate(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  head = {copy, bytes.size()};
}

boost::system::result<BodyParser*> RequestState::ReadyBody(BodyFraming f) {
  body.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(Allocator(memory)));
  if (const auto ec = StartBody(*body, f)) return ec;
  return &*body;
}

// `free_` moves on before its old block is deleted.
RequestPool::~RequestPool() {
  while (free_ != nullptr) delete std::exchange(free_, free_->next);
}

}  // namespace platform::http
