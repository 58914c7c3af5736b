#include "platform/http/loop/heap.hpp"

#include <mimalloc.h>

namespace platform::http {

void ReturnFreedPagesPromptly() {
  // By default a freed page is kept committed for a while in case the thread needs it again,
  // and only given back when the thread next calls the heap; a loop that has gone idle after a
  // burst would keep it for good.
#if MI_MALLOC_VERSION >= 210
  mi_option_set(mi_option_purge_delay, 0);
#else
  mi_option_set(mi_option_decommit_delay, 0);
#endif
}

}  // namespace platform::http
