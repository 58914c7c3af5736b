#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tests::conformance {

// Which resource the last answer must come from, beyond its status.
enum Served { kAnything, kFile, kPage };

// A request as a client sends it and what the server must answer, however the bytes arrive.
struct Case {
  std::string_view name;
  std::string request;             // pipelined requests included
  std::vector<unsigned> statuses;  // of the answers, interim ones included, in order
  bool stays_open;                 // whether a further request on the connection is answered
  Served served = kAnything;
  std::optional<std::string_view> location = std::nullopt;  // of the last answer
};

struct Group {
  std::string_view name;
  std::vector<Case> cases;
};

// The table, by group. The same answers hold whether a request arrives whole, a byte at a time
// or in two parts anywhere.
[[nodiscard]] const std::vector<Group>& Groups();

// A request for "/check" with a Host field, asked after a case that keeps the connection.
inline constexpr std::string_view kFollowUp = "GET /check HTTP/1.1\r\nHost: x\r\n\r\n";

// Whether `request` begins with an HTTP/1.0 request line, whose client keeps the connection
// only when the answer says keep-alive (RFC 9112 section 9.3).
[[nodiscard]] bool IsHttp10(std::string_view request);

// The offsets at which TCP splitting a request is most likely to catch a reader out: around
// each space of the request line, between each CR and its LF and after each LF, around each
// colon of the head, and before the head's last LF. Each lies inside the request.
[[nodiscard]] std::vector<std::size_t> SplitPoints(std::string_view request);

}  // namespace tests::conformance
