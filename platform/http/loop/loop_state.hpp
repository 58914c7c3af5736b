#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "platform/http/loop/bump_memory.hpp"
#include "platform/http/loop/close_deadline.hpp"
#include "platform/http/loop/counted_memory.hpp"
#include "platform/http/loop/memory_bound.hpp"
#include "platform/http/loop/poller.hpp"
#include "platform/http/loop/request_state.hpp"
#include "platform/http/loop/system_memory.hpp"
#include "platform/http/loop/waiting.hpp"
#include "platform/http/wire/date.hpp"

namespace platform::http {

// What the connections of one event loop share, owned by the loop as a service of its context:
// only the loop's thread touches it, and it lives as long as the loop.
class LoopState : public boost::asio::execution_context::service {
 public:
  using key_type = LoopState;
  static inline boost::asio::execution_context::id id;

  // Every loop is an io_context.
  explicit LoopState(boost::asio::execution_context& ctx)
      : service(ctx),
        closing(static_cast<boost::asio::io_context&>(ctx), waiting),
        poller(static_cast<boost::asio::io_context&>(ctx), waiting) {}

  // The state of the loop that runs `ex`.
  template <class Executor>
  static LoopState& Of(const Executor& ex) {
    return boost::asio::use_service<LoopState>(
        boost::asio::query(ex, boost::asio::execution::context));
  }

  // Room for bytes that are dropped, or copied out before anything on the loop next waits.
  boost::asio::mutable_buffer Scratch() { return boost::asio::buffer(scratch_); }

  // Memory for the notes of a head that came whole, while the loop's turn judges it: a long
  // head's draw on counted memory past it, which goes back once the lender goes.
  class LentScanMemory {
   public:
    explicit LentScanMemory(BumpMemory& m) : m_(m) {}
    LentScanMemory(const LentScanMemory&) = delete;
    LentScanMemory& operator=(const LentScanMemory&) = delete;
    ~LentScanMemory() { m_.Release(); }
    std::pmr::memory_resource* get() { return &m_; }

   private:
    BumpMemory& m_;
  };
  LentScanMemory ScanMemory() { return LentScanMemory(scan_memory_); }

  // Whether the buffers of every loop's connections hold more than their bound, in which case
  // room is being made.
  bool OverMemory() { return memory_bound != nullptr && memory_bound->Passed(); }

  // What the connections draw on, and what is held for them elsewhere, counted for the bound on
  // what they hold.
  CountedMemory memory{SystemBackedMemory()};
  DateCache date;
  RequestPool requests{memory};
  WaitingList waiting;
  CloseDeadline closing;
  Poller poller;  // of the loop's client sockets
  // Set by the server that runs the loop; a loop of its own under test has none and no bound.
  MemoryBound* memory_bound = nullptr;

 private:
  // The connections that wait on their sockets go with the loop, as those waiting on Asio do.
  void shutdown() override { poller.Shutdown(); }

  std::array<char, 16 * 1024> scratch_;
  alignas(std::max_align_t) std::array<std::byte, 1024> scan_bytes_;
  BumpMemory scan_memory_{scan_bytes_, &memory};
};

}  // namespace platform::http
