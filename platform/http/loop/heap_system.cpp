#include "platform/http/loop/heap.hpp"

namespace platform::http {

// A sanitizer's allocator replaces the heap and keeps freed memory on purpose, to catch its use.
void ReturnFreedPagesPromptly() {}

}  // namespace platform::http
