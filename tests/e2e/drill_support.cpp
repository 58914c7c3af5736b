#include "tests/e2e/drill_support.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "tests/e2e/http_client.hpp"

namespace tests::e2e {

using namespace std::chrono_literals;

std::vector<unsigned> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  // Falling back to one CPU keeps the list non-empty, so a caller's 2 * size + 1 is still at least
  // 3.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {0};
  for (unsigned cpu = 0; cpu < unsigned{CPU_SETSIZE}; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

::testing::AssertionResult Serve(std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    auto c = Connection::Open("127.0.0.1");
    if (!c) return ::testing::AssertionFailure() << c.error().message;
    auto r = c->RoundTrip(Request("GET", "/check"));
    if (!r) return ::testing::AssertionFailure() << r.error().message;
    if (r->result_int() != 200) return ::testing::AssertionFailure() << r->result_int();
  }
  return ::testing::AssertionSuccess();
}

std::optional<std::size_t> SettledOpenFiles(const MorvProcess& p) {
  auto last = p.OpenFiles();
  // Two equal readings 300 ms apart count as settled: 42, 40, 40 returns 40 after two sleeps.
  // After 5 s the latest reading is returned even if it still changes, and a failed reading ends
  // the loop with nullopt.
  for (auto until = Deadline(5s); last && Clock::now() < until;) {
    std::this_thread::sleep_for(300ms);
    auto now = p.OpenFiles();
    if (now == last) return now;
    last = now;
  }
  return last;
}

std::size_t WaitForOpenFiles(const MorvProcess& p, std::size_t n, bool at_least,
                             Clock::time_point deadline) {
  for (;;) {
    std::size_t now = p.OpenFiles().value_or(0);
    // Without `at_least`, a count above `n` keeps waiting, as descriptors may still be closing.
    // The deadline also ends the wait, so callers must compare the result with `n`.
    if (now == n || (at_least && now > n) || Clock::now() >= deadline) return now;
    std::this_thread::sleep_for(20ms);
  }
}

::testing::AssertionResult ServesAFreshConnection(Clock::time_point deadline) {
  auto c = Connection::Open("127.0.0.1", deadline);
  if (!c) return ::testing::AssertionFailure() << c.error().message;
  auto r = c->RoundTrip(Request("GET", "/check"), false, deadline);
  if (!r) return ::testing::AssertionFailure() << r.error().message;
  if (r->result_int() != 200) return ::testing::AssertionFailure() << r->result_int();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Running(MorvProcess& p) {
  if (auto st = p.Wait(Clock::now())) {
    return ::testing::AssertionFailure()
           << "the server ended with " << (st->code ? "status " : "signal ")
           << st->code.value_or(st->signal.value_or(0)) << "; stdout: \"" << p.Stdout()
           << "\", stderr: \"" << p.Stderr() << "\"";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult CapOpenFiles(const MorvProcess& p, std::size_t soft, std::size_t hard) {
  // The default `hard` of 0 becomes `soft`, since the kernel refuses a soft limit above the hard
  // one.
  const rlimit cap{soft, std::max(soft, hard)};
  if (::prlimit(p.Pid(), RLIMIT_NOFILE, &cap, nullptr) != 0) {
    return ::testing::AssertionFailure() << "prlimit: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult CapAddressSpace(const MorvProcess& p, std::size_t more) {
  if (auto warm = Serve(2 * UsableCpus().size() + 1); !warm) return warm;
  const auto space = p.AddressSpaceBytes();
  if (!space) return ::testing::AssertionFailure() << "no size of its address space";
  const rlimit cap{*space + more, RLIM_INFINITY};
  if (::prlimit(p.Pid(), RLIMIT_AS, &cap, nullptr) != 0) {
    return ::testing::AssertionFailure() << "prlimit: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  // Text after the last newline is dropped: "a\nb" yields only "a".
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n')) {
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  return out;
}

std::vector<RoomLine> RoomLines(std::string_view text, std::vector<std::string>* others) {
  static const std::regex kRoom(
      "(.*); (?:closed ([0-9]+) waiting connections? to make room|no waiting connection to close)");
  std::vector<RoomLine> out;
  for (const auto& line : Lines(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, kRoom)) {
      if (others != nullptr) others->push_back(line);
      continue;
    }
    RoomLine r{m[1].str(), std::nullopt};
    // Group 2 is unmatched for "no waiting connection to close", which leaves `closed` empty
    // rather than 0.
    if (m[2].matched) r.closed = std::stoul(m[2].str());
    out.push_back(std::move(r));
  }
  return out;
}

bool TimedOut(const platform::Error& e) { return e.code == boost::system::errc::timed_out; }

::testing::AssertionResult OpenSending(std::size_t n, std::string_view bytes,
                                       std::vector<Connection>& out) {
  using namespace std::chrono_literals;
  for (std::size_t k = 0; k < n; ++k) {
    auto c = Connection::Open("127.0.0.1");
    if (!c) return ::testing::AssertionFailure() << "client " << k << ": " << c.error().message;
    // A client whose send timed out is kept too, with part of `bytes` possibly unsent.
    if (auto sent = c->Send(bytes, Deadline(200ms)); !sent && !TimedOut(sent.error())) {
      return ::testing::AssertionFailure() << "client " << k << ": " << sent.error().message;
    }
    out.push_back(std::move(*c));
  }
  return ::testing::AssertionSuccess();
}

long long Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::size_t SettledResidentBytes(const MorvProcess& p) {
  std::size_t last = p.ResidentBytes().value_or(0);
  for (int steady = 0, tries = 0; steady < 5 && tries < 200; ++tries) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = p.ResidentBytes().value_or(0);
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

std::string UnfinishedHead(std::size_t bytes, std::size_t field_size) {
  std::string head = "GET /check HTTP/1.1\r\nHost: x\r\n";
  const std::string field = "a: " + std::string(field_size - 5, 'b') + "\r\n";
  while (head.size() + field.size() <= bytes) head += field;
  return head;
}

::testing::AssertionResult RoomForClients(std::size_t n) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return ::testing::AssertionFailure() << "getrlimit";
  if (files.rlim_cur >= n) return ::testing::AssertionSuccess();
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < n) {
    return ::testing::AssertionFailure() << "the hard limit on open files is " << files.rlim_max;
  }
  files.rlim_cur = n;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return ::testing::AssertionFailure() << "setrlimit";
  return ::testing::AssertionSuccess();
}

}  // namespace tests::e2e
