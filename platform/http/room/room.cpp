#include "platform/http/room/room.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include <boost/asio/post.hpp>

#include "platform/http/loop/loop_state.hpp"
#include "platform/http/room/memory_reserve.hpp"

namespace platform::http {

Shares ShareByAge(std::size_t n, std::span<const WaitingList::Seen> loops,
                  WaitClock::time_point now, std::span<std::size_t> take) {
  std::size_t total = 0;
  auto earliest = now;
  for (const auto& l : loops) {
    total += l.count;
    if (l.count > 0) earliest = std::min(earliest, l.longest_since);
  }
  n = std::min(n, total);
  // How many of loop `l` began to wait before `cutoff`, as a loop tells only when its longest
  // and its shortest began: the others are taken to have begun evenly between.
  using Seconds = std::chrono::duration<double>;
  const auto before = [](const WaitingList::Seen& l, WaitClock::time_point cutoff) {
    if (l.count == 0 || cutoff < l.longest_since) return 0.0;
    const Seconds span = l.shortest_since - l.longest_since;
    if (span.count() <= 0) return static_cast<double>(l.count);
    return static_cast<double>(l.count) * std::min(1.0, Seconds(cutoff - l.longest_since) / span);
  };
  // The earliest cutoff before which `n` began, to the clock's precision.
  auto low = earliest, high = now;
  while (high - low > WaitClock::duration(1)) {
    const auto mid = low + (high - low) / 2;
    double all = 0;
    for (const auto& l : loops) all += before(l, mid);
    (all >= static_cast<double>(n) ? high : low) = mid;
  }
  std::size_t given = 0;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    take[i] = std::min(loops[i].count, static_cast<std::size_t>(before(loops[i], high)));
    given += take[i];
  }
  // The rounding's rest goes to the largest remainders (one that had its share topped up has a
  // negative one), and an excess, where loops began at once, is taken from the smallest.
  const auto remainder = [&](std::size_t i) {
    return before(loops[i], high) - static_cast<double>(take[i]);
  };
  for (; given < n; ++given) {
    std::size_t best = loops.size();
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (take[i] < loops[i].count && (best == loops.size() || remainder(i) > remainder(best))) {
        best = i;
      }
    }
    ++take[best];
  }
  for (; given > n; --given) {
    std::size_t least = loops.size();
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (take[i] > 0 && (least == loops.size() || remainder(i) < remainder(least))) least = i;
    }
    --take[least];
  }
  // A loop that alone has waiters needs no cutoff: its share is its longest waiting.
  const auto with_waiters = std::count_if(loops.begin(), loops.end(),
                                          [](const WaitingList::Seen& l) { return l.count > 0; });
  return {given, with_waiters > 1 ? high : WaitClock::time_point::max()};
}

Room::Room(std::span<EventLoop> loops, std::uint16_t port, std::size_t memory_bound)
    : port_(port),
      memory_bound_(memory_bound),
      give_backs_seen_(MemoryReserve::TimesGivenBack()),
      delayed_line_(loops.front()) {
  for (auto& kind : kinds_) {
    kind.seen.resize(loops.size());
    kind.share.resize(loops.size());
  }
  loops_.reserve(loops.size());
  for (auto& loop : loops) {
    loops_.push_back({loop.get_executor(), &LoopState::Of(loop.get_executor())});
  }
}

std::optional<std::size_t> Room::ForNewcomer(const boost::system::error_code& ec) {
  return Make(kBatch, {Cause::Kind::kAccept, ec.value()});
}

std::optional<std::size_t> Room::OutOfMemory() {
  return Make(kBatch, {Cause::Kind::kAllocation, 0});
}

void Room::WatchReserve() {
  const unsigned given = MemoryReserve::TimesGivenBack();
  unsigned seen = give_backs_seen_.load(std::memory_order_relaxed);
  // Give-backs that come while the loops carry out a batch are met by it.
  if (given != seen && give_backs_seen_.compare_exchange_strong(seen, given)) (void)OutOfMemory();
  MemoryReserve::TakeBack();
}

bool Room::Passed() {
  WatchReserve();
  const std::size_t held = Held();
  if (held <= memory_bound_) return false;
  std::size_t waiting = 0;
  for (const auto& loop : loops_) {
    for (Wait kind : kYieldOrder) waiting += loop.state->waiting.Waiting(kind).count;
  }
  // As many as hold the excess, if each holds the average.
  const std::size_t each = held / std::max<std::size_t>(waiting, 1) + 1;
  (void)Make(std::max(kBatch, (held - memory_bound_) / each + 1), {Cause::Kind::kBound, 0});
  return true;
}

void Room::RanShort() {
  // The connection whose allocation failed is closed too, after its refusal: the line counts it.
  unreported_.fetch_add(1, std::memory_order_relaxed);
  (void)OutOfMemory();
}

std::optional<std::size_t> Room::Make(std::size_t n, Cause cause) {
  std::size_t none = 0;
  if (!outstanding_.compare_exchange_strong(none, 1)) return std::nullopt;
  cause_.store(cause, std::memory_order_relaxed);
  // The counts move while they are read; a loop closes what it still has when its share comes.
  // Nothing here allocates: memory may be what ran short.
  const auto now = WaitClock::now();
  std::size_t asked = 0;
  for (std::size_t k = 0; k < kYieldOrder.size(); ++k) {
    auto& kind = kinds_[k];
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      kind.seen[i] = loops_[i].state->waiting.Waiting(kYieldOrder[k]);
    }
    const Shares shares = ShareByAge(n - asked, kind.seen, now, kind.share);
    kind.began_before = shares.began_before;
    asked += shares.total;
  }
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    LoopShare share{};
    std::size_t all = 0;
    for (std::size_t k = 0; k < kYieldOrder.size(); ++k) {
      share[k] = {kinds_[k].share[i], kinds_[k].began_before};
      all += share[k].n;
    }
    if (all == 0) continue;
    outstanding_.fetch_add(1);
    try {
      boost::asio::post(loops_[i].executor, [this, state = loops_[i].state, share] {
        std::size_t closed = 0;
        for (std::size_t k = 0; k < kYieldOrder.size(); ++k) {
          closed += state->waiting.Close(kYieldOrder[k], share[k].n, share[k].began_before);
        }
        unreported_.fetch_add(closed, std::memory_order_relaxed);
        Done();
      });
    } catch (const std::bad_alloc&) {
      // That loop keeps its connections this time: there is no memory to ask it with.
      outstanding_.fetch_sub(1);
      asked -= all;
    }
  }
  Done();
  return asked;
}

void Room::Done() {
  if (outstanding_.fetch_sub(1) == 1) Report();
}

std::size_t Room::Held() const {
  std::size_t held = 0;
  for (const auto& loop : loops_) held += loop.state->memory.Held();
  return held;
}

void Room::Report() {
  if (TakeTurnToWrite()) return Write();
  if (unreported_.load(std::memory_order_relaxed) == 0 || line_delayed_.exchange(true)) return;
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
  return now >= due && next_line_.compare_exchange_strong(due, now + Clock::duration(1s).count(),
                                                          std::memory_order_relaxed);
}

void Room::Write() {
  const std::size_t closed = unreported_.exchange(0, std::memory_order_relaxed);
  const Cause cause = cause_.load(std::memory_order_relaxed);
  // Formatted without the heap, which may be what ran short. The system's reason in lower case,
  // as the server's other failures read.
  std::array<char, 128> what{};
  switch (cause.kind) {
    case Cause::Kind::kBound:
      std::snprintf(what.data(), what.size(), "connection memory over %zu MiB",
                    memory_bound_ >> 20);
      break;
    case Cause::Kind::kAccept: {
      const char* text = strerrordesc_np(cause.error);
      std::snprintf(what.data(), what.size(), "accept tcp :%u: accept: %c%s", unsigned{port_},
                    std::tolower(static_cast<unsigned char>(text[0])), text + 1);
      break;
    }
    case Cause::Kind::kAllocation:
      std::snprintf(what.data(), what.size(), "out of memory");
      break;
  }
  std::array<char, 256> line{};
  const int w = closed == 0
                    ? std::snprintf(line.data(), line.size(),
                                    "http: %s; no waiting connection to close\n", what.data())
                    : std::snprintf(line.data(), line.size(),
                                    "http: %s; closed %zu waiting connection%s to make room\n",
                                    what.data(), closed, closed == 1 ? "" : "s");
  const auto size = std::min(static_cast<std::size_t>(std::max(w, 0)), line.size() - 1);
  // Standard error is the diagnostic channel: a failed write has nowhere to be reported.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), size);
}

}  // namespace platform::http
