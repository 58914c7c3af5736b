#pragma once

namespace platform::http {

// The bound on what every loop's connections hold together, as a connection asks about it before
// it reads more: whoever keeps the bound makes room when it is passed, or when an allocation of
// a connection's fails.
class MemoryBound {
 public:
  // Whether the connections hold more than the bound; if so, room is being made.
  virtual bool Passed() = 0;

  // An allocation of a connection's failed: memory ran short, and room is made as for a
  // newcomer that a shortage keeps out; that connection is refused and closed. Allocates
  // nothing.
  virtual void RanShort() = 0;

 protected:
  MemoryBound() = default;
  MemoryBound(const MemoryBound&) = default;
  MemoryBound& operator=(const MemoryBound&) = default;
  ~MemoryBound() = default;
};

}  // namespace platform::http
