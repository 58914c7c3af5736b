#pragma once

namespace platform::http {

// Memory set aside so that running out is noticed before an allocation fails. Asio cannot always
// unwind from an allocation that fails inside its own machinery, so a server that must survive a
// bound on its memory cannot let operator new fail. What is held of the reserve is given back at
// the first allocation that would fail, which then succeeds: each time is a shortage, for the
// server to make room. The reserve is taken again a piece at a time as memory allows, and nothing
// waits on it being whole.
class MemoryReserve {
 public:
  // Sets the reserve aside, as much of it as there is memory for, and installs the handler that
  // gives it back; once per process.
  static void Install();

  // How many times what was held has been given back: each time, memory ran short.
  [[nodiscard]] static unsigned TimesGivenBack();

  // Takes back a piece of what was given, when memory allows: a try at most every few
  // milliseconds, none for a while after memory ran short, so that what the requests under way
  // need is not taken from them, and tries further apart while none succeeds. Cheap when the
  // reserve is whole or a try is not due; for any thread.
  static void TakeBack();
};

}  // namespace platform::http
