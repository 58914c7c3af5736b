#pragma once

#include <memory>
#include <memory_resource>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/refusal.hpp"

namespace platform::http {

// What one request is read, answered and written with. The fields and bodies of all three draw
// on the memory the state was made with.
struct RequestState {
  explicit RequestState(std::pmr::memory_resource* memory);

  RequestParser parser;
  ResponseWriter::Message response;
  std::pmr::string head;  // the response's
};

namespace request_state {
struct Slot;
struct GiveBack {
  void operator()(Slot* slot) const;
};
}  // namespace request_state

// A request's state in a block of memory that its thread keeps for the next request once this
// one is done, so that a request in the steady state allocates nothing (unless it outgrows the
// block) and an idle connection holds none of it. Must be released on the thread that took it.
class PooledRequestState {
 public:
  // A fresh state, in one of this thread's blocks or a new one.
  static PooledRequestState Take();

  RequestState* operator->() const;

 private:
  explicit PooledRequestState(request_state::Slot* slot) : slot_(slot) {}

  std::unique_ptr<request_state::Slot, request_state::GiveBack> slot_;
};

}  // namespace platform::http
