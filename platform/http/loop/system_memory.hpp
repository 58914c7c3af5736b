#pragma once

#include <cstddef>
#include <memory_resource>

namespace platform::http {

// Allocations of this size and more come from the system and go back to it when freed.
inline constexpr std::size_t kSystemBlockBytes = 16 * 1024;

// Memory for what grows with a client's input (connection buffers, the fields of large heads).
// The heap keeps most of what it is given back, so a burst of large request heads would leave
// the process at its peak size for good; large blocks are therefore mapped from the system and
// unmapped when freed, and small ones come from the heap as usual. Safe for every thread.
[[nodiscard]] std::pmr::memory_resource* SystemBackedMemory();

}  // namespace platform::http
