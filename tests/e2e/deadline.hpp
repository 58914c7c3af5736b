#pragma once

#include <chrono>

namespace tests::e2e {

using Clock = std::chrono::steady_clock;

// The point by which one wait must be over. Generous, since only a broken program reaches it.
[[nodiscard]] inline Clock::time_point Deadline(
    std::chrono::milliseconds d = std::chrono::seconds(10)) {
  return Clock::now() + d;
}

// Milliseconds left until `deadline`, as poll(2) takes them: 0 once it has passed.
[[nodiscard]] inline int PollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace tests::e2e
