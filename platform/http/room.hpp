#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace platform::http {

class LoopState;

// How the server makes room when descriptors or memory run short. It sets no time-outs, so
// nothing but a client frees what a connection holds; when a newcomer cannot be taken in, the
// connections that have waited longest on their clients yield: the idle ones of every loop
// first, then those with an unfinished request. One whose request is being handled or answered
// never does. Made once the loops exist; their threads share it.
class Room {
 public:
  // Connections closed at a time: a few, so that waiting clients are taken in without ending
  // more than that asks.
  static constexpr std::size_t kBatch = 16;

  // `memory_bound`: the bytes that the buffers of every loop's connections may hold together.
  Room(std::span<boost::asio::io_context> loops, std::size_t memory_bound);

  // Asks the loops to close up to kBatch waiting connections, each loop its own, idle ones
  // first; returns how many it asked for. One batch at a time, so that the loops that meet one
  // shortage together ask once: none while the loops have yet to carry out the last one.
  std::optional<std::size_t> Make();

  // Whether the connections' buffers hold more than the bound, so that room must be made before
  // they take more.
  [[nodiscard]] bool OverMemory() const;

  // Writes "http: <what>; closed N waiting connections to make room" on standard error, at most
  // once a second: the connections closed meanwhile are counted into the next line.
  void Report(std::string_view what, std::size_t closed);

  [[nodiscard]] std::size_t MemoryBound() const { return memory_bound_; }

 private:
  struct Loop {
    boost::asio::io_context::executor_type executor;
    LoopState* state;
  };
  using Clock = std::chrono::steady_clock;

  std::vector<Loop> loops_;
  std::size_t memory_bound_;
  // The loops that have yet to carry out the batch asked for, and its asker while it asks.
  std::atomic<std::size_t> outstanding_{0};
  std::atomic<Clock::rep> next_report_{0};
  std::atomic<std::size_t> unreported_{0};
};

}  // namespace platform::http
