#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace bench {

// Whether this binary counts heap allocations; not under a sanitizer, whose runtime owns
// operator new.
[[nodiscard]] bool CountsAllocations();

// Calls of the global operator new (every form) made so far in the process.
[[nodiscard]] std::uint64_t Allocations();

// Bytes that operator new has handed out and operator delete not yet taken back, as malloc
// counts them (malloc_usable_size).
[[nodiscard]] std::int64_t LiveBytes();

// Blocks that operator new has handed out and operator delete not yet taken back.
[[nodiscard]] std::int64_t LiveBlocks();

// Counts the allocations made while it lives and reports them, divided by the requests the
// benchmark served, as the counter "allocs/req".
class AllocationsPerRequest {
 public:
  explicit AllocationsPerRequest(benchmark::State& state) : state_(state), start_(Allocations()) {}
  AllocationsPerRequest(const AllocationsPerRequest&) = delete;
  AllocationsPerRequest& operator=(const AllocationsPerRequest&) = delete;

  // `requests_per_iteration` is what one iteration of the benchmark serves.
  void Report(std::int64_t requests_per_iteration = 1) const {
    const std::uint64_t n = Allocations() - start_;
    const auto requests = static_cast<double>(state_.iterations() * requests_per_iteration);
    state_.SetItemsProcessed(state_.iterations() * requests_per_iteration);
    if (CountsAllocations() && requests > 0) {
      state_.counters["allocs/req"] = static_cast<double>(n) / requests;
    }
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

}  // namespace bench
