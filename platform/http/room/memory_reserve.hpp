#pragma once

namespace platform::http {

// Memory set aside so that running out is noticed before an allocation fails. Asio cannot always
// unwind from an allocation that fails inside its own machinery, so a server that must survive a
// bound on its memory cannot let operator new fail. The reserve is given back at the first
// allocation that would fail, which then succeeds; the server, told that memory ran short, makes
// room, and the reserve is taken again once there is memory for it.
class MemoryReserve {
 public:
  // Sets the reserve aside and installs the handler that gives it up; once per process.
  static void Install();

  // Whether the reserve is set aside, taking it again first if it was given up: until it is,
  // memory is short.
  [[nodiscard]] static bool Held();
};

}  // namespace platform::http
