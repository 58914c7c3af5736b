#pragma once

#include <cstddef>

namespace platform::http {

// Raises the soft limit on open descriptors to the hard one, so that a server is not shut
// in at the default 1024 while the system lets it have more. Best effort: a limit that cannot
// be raised is served within.
void RaiseDescriptorLimit();

// What the buffers of a server's connections may hold together: half of the lowest limit of the
// process's memory cgroup and those above it (cgroup v2 `memory.max`, v1
// `memory.limit_in_bytes`), leaving the rest to the process's other needs and the kernel's
// socket buffers; where none is set, a quarter of physical memory, which other programs share.
[[nodiscard]] std::size_t MemoryForConnections();

}  // namespace platform::http
