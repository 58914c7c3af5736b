#pragma once

namespace platform::http {

// The bound on what the buffers of every loop's connections hold together, as a connection asks
// about it before it reads more: whoever keeps the bound makes room when it is passed.
class MemoryBound {
 public:
  // Whether the buffers hold more than the bound; if so, room is being made.
  virtual bool Passed() = 0;

 protected:
  MemoryBound() = default;
  MemoryBound(const MemoryBound&) = default;
  MemoryBound& operator=(const MemoryBound&) = default;
  ~MemoryBound() = default;
};

}  // namespace platform::http
