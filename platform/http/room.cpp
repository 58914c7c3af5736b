#include "platform/http/room.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include <boost/asio/post.hpp>

#include "platform/http/loop_state.hpp"

namespace platform::http {

namespace {

// Shares `n` among loops that have `have[i]` each to give, in proportion to what each has, so
// that those that have waited longest go first wherever they are: each loop's waiters are spread
// over the same span of time. What the rounding leaves goes to the largest remainders. Sets each
// share in `take`; returns their sum.
std::size_t Share(std::size_t n, const std::vector<std::size_t>& have,
                  std::vector<std::size_t>& take) {
  std::size_t total = 0;
  for (const std::size_t h : have) total += h;
  n = std::min(n, total);
  if (n == 0) return 0;
  std::size_t given = 0;
  for (std::size_t i = 0; i < have.size(); ++i) {
    take[i] = have[i] * n / total;
    given += take[i];
  }
  // Fewer are left than there are loops with a remainder, so each gets one at most.
  std::vector<bool> topped(have.size());
  const auto remainder = [&](std::size_t i) { return have[i] * n % total; };
  while (given < n) {
    std::size_t best = have.size();
    for (std::size_t i = 0; i < have.size(); ++i) {
      if (topped[i] || take[i] == have[i]) continue;
      if (best == have.size() || remainder(i) > remainder(best)) best = i;
    }
    topped[best] = true;
    ++take[best];
    ++given;
  }
  return given;
}

}  // namespace

Room::Room(std::span<boost::asio::io_context> loops, std::uint16_t port,
           std::size_t memory_bound)
    : port_(port), memory_bound_(memory_bound), delayed_line_(loops.front()) {
  loops_.reserve(loops.size());
  for (auto& loop : loops) {
    loops_.push_back({loop.get_executor(), &LoopState::Of(loop.get_executor())});
  }
}

std::optional<std::size_t> Room::ForNewcomer(const boost::system::error_code& ec) {
  auto asked = Make(kBatch);
  if (asked) Report(ec.value(), *asked);
  return asked;
}

bool Room::ForMemory() {
  const std::size_t held = Held();
  if (held <= memory_bound_) return false;
  std::size_t waiting = 0;
  for (const auto& loop : loops_) {
    waiting += loop.state->waiting.Count(Wait::kIdle) + loop.state->waiting.Count(Wait::kUnfinished);
  }
  // As many as hold the excess, if each holds the average.
  const std::size_t each = held / std::max<std::size_t>(waiting, 1) + 1;
  if (auto asked = Make(std::max(kBatch, (held - memory_bound_) / each + 1))) Report(0, *asked);
  return true;
}

std::optional<std::size_t> Room::Make(std::size_t n) {
  std::size_t none = 0;
  if (!outstanding_.compare_exchange_strong(none, 1)) return std::nullopt;
  // The counts move while they are read; a loop closes what it still has when its share comes.
  std::size_t asked = 0;
  try {
    std::vector<std::size_t> idle, unfinished;
    idle.reserve(loops_.size());
    unfinished.reserve(loops_.size());
    for (const auto& loop : loops_) {
      idle.push_back(loop.state->waiting.Count(Wait::kIdle));
      unfinished.push_back(loop.state->waiting.Count(Wait::kUnfinished));
    }
    std::vector<std::size_t> idle_share(loops_.size()), unfinished_share(loops_.size());
    asked = Share(n, idle, idle_share);
    asked += Share(n - asked, unfinished, unfinished_share);
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      const std::size_t share = idle_share[i] + unfinished_share[i];
      if (share == 0) continue;
      outstanding_.fetch_add(1);
      try {
        boost::asio::post(loops_[i].executor, [this, state = loops_[i].state,
                                               idle = idle_share[i],
                                               unfinished = unfinished_share[i]] {
          state->waiting.Yield(Wait::kIdle, idle);
          state->waiting.Yield(Wait::kUnfinished, unfinished);
          outstanding_.fetch_sub(1);
        });
      } catch (const std::bad_alloc&) {
        // That loop keeps its connections this time: there is no memory to ask it with.
        outstanding_.fetch_sub(1);
        asked -= share;
      }
    }
  } catch (const std::bad_alloc&) {
    // Too short of memory to share the batch out: nothing is asked this time.
  }
  outstanding_.fetch_sub(1);
  return asked;
}

bool Room::OverMemory() const { return Held() > memory_bound_; }

std::size_t Room::Held() const {
  std::size_t held = 0;
  for (const auto& loop : loops_) held += loop.state->memory.Held();
  return held;
}

void Room::Report(int reason, std::size_t closed) {
  reason_.store(reason, std::memory_order_relaxed);
  unreported_.fetch_add(closed, std::memory_order_relaxed);
  if (TakeTurnToWrite()) return Write();
  if (line_delayed_.exchange(true)) return;
  try {
    boost::asio::post(loops_.front().executor, [this] {
      delayed_line_.expires_at(Clock::time_point(Clock::duration(next_line_.load())));
      delayed_line_.async_wait([this](boost::system::error_code ec) {
        line_delayed_.store(false);
        if (!ec && unreported_.load(std::memory_order_relaxed) > 0 && TakeTurnToWrite()) Write();
      });
    });
  } catch (const std::bad_alloc&) {
    line_delayed_.store(false);  // the count waits for the next line
  }
}

// Whether a second has passed since the last line; then the caller writes the next.
bool Room::TakeTurnToWrite() {
  using namespace std::chrono_literals;
  const auto now = Clock::now().time_since_epoch().count();
  auto due = next_line_.load(std::memory_order_relaxed);
  return now >= due && next_line_.compare_exchange_strong(
                           due, now + Clock::duration(1s).count(), std::memory_order_relaxed);
}

void Room::Write() {
  const std::size_t closed = unreported_.exchange(0, std::memory_order_relaxed);
  const int reason = reason_.load(std::memory_order_relaxed);
  // Formatted without the heap, which may be what ran short. The system's reason in lower case,
  // as the server's other failures read.
  std::array<char, 128> what{};
  if (reason == 0) {
    std::snprintf(what.data(), what.size(), "connection buffers over %zu MiB",
                  memory_bound_ >> 20);
  } else {
    const char* text = strerrordesc_np(reason);
    std::snprintf(what.data(), what.size(), "accept tcp :%u: accept: %c%s", unsigned{port_},
                  std::tolower(static_cast<unsigned char>(text[0])), text + 1);
  }
  std::array<char, 256> line{};
  const int w =
      closed == 0
          ? std::snprintf(line.data(), line.size(), "http: %s; no waiting connection to close\n",
                          what.data())
          : std::snprintf(line.data(), line.size(),
                          "http: %s; closed %zu waiting connection%s to make room\n", what.data(),
                          closed, closed == 1 ? "" : "s");
  const auto size = std::min(static_cast<std::size_t>(std::max(w, 0)), line.size() - 1);
  // Standard error is the diagnostic channel: a failed write has nowhere to be reported.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), size);
}

}  // namespace platform::http
