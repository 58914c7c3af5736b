#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "platform/http/handler.hpp"
#include "platform/http/loop/bump_memory.hpp"
#include "platform/http/loop/counted_memory.hpp"
#include "platform/http/wire/body_parser.hpp"
#include "platform/http/wire/head_judge.hpp"

namespace platform::http {

// What one request is read, answered and written with. Everything in it draws on the memory it
// was made with.
struct RequestState {
  explicit RequestState(std::pmr::memory_resource* from);

  std::pmr::memory_resource* memory;  // which everything in it draws on

  // Readies `body` for a body framed as `f`, in the state's memory; none, with the parser's
  // error, if it refused to.
  [[nodiscard]] boost::system::result<BodyParser*> ReadyBody(BodyFraming f);

  // Copies `bytes` into the state's memory as its head.
  void KeepHead(std::string_view bytes);

  // The request's head, which the connection's buffer does not keep while the body is read;
  // what was judged of it.
  std::string_view head;           // a copy in `memory`, once KeepHead made it
  CheckedRequest checked;          // set once the head is judged
  std::pmr::string decoded_path;   // the target's, when it needs decoding
  std::optional<BodyParser> body;  // for a request with a body
  ResponseWriter::Message response;
  std::string_view response_head;  // the bytes that go before the response's body, in `memory`
  std::string_view response_body;  // and the body's, once the head is written
};

class RequestPool;

namespace request_state {

// Room for a plain request's fields, a small page as its body grows and the response head; a
// request with more draws on memory past it, which goes back to the system when it is large.
constexpr std::size_t kBlockBytes = 4 * 1024;

// A block and the state made in it.
struct Slot {
  Slot(RequestPool& from, std::pmr::memory_resource* upstream)
      : memory(bytes, upstream), pool(&from) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  alignas(std::max_align_t) std::array<std::byte, kBlockBytes> bytes;
  BumpMemory memory;
  std::optional<RequestState> state;
  RequestPool* pool;  // it goes back to
  Slot* next = nullptr;
};

struct GiveBack {
  void operator()(Slot* slot) const;  // to the pool it came from
};

}  // namespace request_state

// A request's state, in a block of memory of the pool it came from.
class PooledRequestState {
 public:
  RequestState& operator*() const { return *slot_->state; }
  RequestState* operator->() const { return &**this; }

 private:
  friend class RequestPool;
  explicit PooledRequestState(std::unique_ptr<request_state::Slot, request_state::GiveBack> slot)
      : slot_(std::move(slot)) {}

  std::unique_ptr<request_state::Slot, request_state::GiveBack> slot_;
};

// Blocks of memory for request states, kept for the next request once a request is done, so that
// a request in the steady state allocates nothing unless it outgrows its block. A block is taken
// only once a whole head has arrived, so a connection waiting on a head holds none. A block lent,
// and what its state draws on past it, are counted in `memory`; kept ones are the pool's own.
// Not for use by several threads; a state must go before its pool.
class RequestPool {
 public:
  explicit RequestPool(CountedMemory& memory) : memory_(memory) {}
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;
  ~RequestPool();

  // A fresh state, in a kept block or a new one.
  [[nodiscard]] PooledRequestState Take();

 private:
  friend struct request_state::GiveBack;
  CountedMemory& memory_;
  request_state::Slot* free_ = nullptr;
  std::size_t kept_ = 0;
};

// Both are on the path of every request.

inline PooledRequestState RequestPool::Take() {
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

namespace request_state {

// Blocks a pool keeps; a burst of more requests in flight at once allocates the rest.
inline constexpr std::size_t kKeptBlocks = 64;

inline void GiveBack::operator()(Slot* slot) const {
  RequestPool* pool = slot->pool;
  slot->state.reset();
  slot->memory.Release();  // back to the start of the block
  pool->memory_.Uncount(sizeof(Slot));
  if (pool->kept_ == kKeptBlocks) {
    delete slot;
    return;
  }
  slot->next = std::exchange(pool->free_, slot);
  ++pool->kept_;
}

}  // namespace request_state

}  // namespace platform::http
