#pragma once

// What the drills against one running server share: counting its loops and descriptors, and
// asking it for an answer.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/deadline.hpp"
#include "tests/e2e/http_client.hpp"
#include "tests/e2e/morv_process.hpp"

namespace tests::e2e {

// The CPUs this process may run on. The server runs one event loop for each CPU it may use, as
// its children inherit ours.
[[nodiscard]] std::vector<unsigned> UsableCpus();

// One request on a connection of its own, `n` times in turn: 2 x loops + 1 of them reach every
// loop, whether the loops take connections by turns or as they come.
[[nodiscard]] ::testing::AssertionResult Serve(std::size_t n);

// The server's count of open descriptors once it has held still for a while, as closing a
// connection takes the server a moment.
[[nodiscard]] std::optional<std::size_t> SettledOpenFiles(const MorvProcess& p);

// Waits until the server holds `n` descriptors, or `at_least` n; returns the last count.
std::size_t WaitForOpenFiles(const MorvProcess& p, std::size_t n, bool at_least,
                             Clock::time_point deadline = Deadline(std::chrono::seconds(5)));

// A new connection's request is answered with 200 before `deadline`.
[[nodiscard]] ::testing::AssertionResult ServesAFreshConnection(
    Clock::time_point deadline = Deadline(std::chrono::seconds(5)));

// The server is still running; else how it ended and what it wrote.
[[nodiscard]] ::testing::AssertionResult Running(MorvProcess& p);

// Sets the server's limit on open files to `soft`, and its hard limit to `hard` (`soft` when
// none is given), past which not even the server can raise it.
[[nodiscard]] ::testing::AssertionResult CapOpenFiles(const MorvProcess& p, std::size_t soft,
                                                      std::size_t hard = 0);

// Bounds the server's address space to what it has mapped now and `more`, its hard limit lifted,
// after it has served a request on every loop: it must serve within that from then on.
[[nodiscard]] ::testing::AssertionResult CapAddressSpace(const MorvProcess& p, std::size_t more);

// A line the server writes when it runs short of descriptors or memory: "<what failed>; closed
// <n> waiting connections to make room", or "<what failed>; no waiting connection to close".
struct RoomLine {
  std::string failed;                 // "http: accept tcp :8080: accept: too many open files"
  std::optional<std::size_t> closed;  // none when nothing could be closed
};

// The lines of `text` of that form, and in `others` every other line.
[[nodiscard]] std::vector<RoomLine> RoomLines(std::string_view text,
                                              std::vector<std::string>* others = nullptr);

// What the server says on standard error when accept(2) fails with EMFILE.
inline constexpr std::string_view kOutOfFiles =
    "http: accept tcp :8080: accept: too many open files";

// What it says when an allocation fails, or needs the memory held aside for a shortage.
inline constexpr std::string_view kOutOfMemory = "http: out of memory";

// The whole lines of `text`, without their ends.
[[nodiscard]] std::vector<std::string> Lines(std::string_view text);

[[nodiscard]] bool TimedOut(const platform::Error& e);

// Opens `n` clients to the server, each sending `bytes`, into `out`. A send that times out is no
// failure: a server that has stopped reading leaves part of a long one unsent.
[[nodiscard]] ::testing::AssertionResult OpenSending(std::size_t n, std::string_view bytes,
                                                     std::vector<Connection>& out);

[[nodiscard]] long long Millis(std::chrono::nanoseconds d);

// Waits until the resident size of `p` stops changing, as it does once the server has read all
// that was sent; returns it.
std::size_t SettledResidentBytes(const MorvProcess& p);

// A request line and `bytes` of header fields of `field_size` bytes each, with no end.
[[nodiscard]] std::string UnfinishedHead(std::size_t bytes, std::size_t field_size);

// Raises this process's soft limit on open files to `n` at least, for the clients of a drill.
[[nodiscard]] ::testing::AssertionResult RoomForClients(std::size_t n);

}  // namespace tests::e2e
