#include <malloc.h>

#include "client/tunnel/bytes.h"

namespace client::proxy::detail {

void trim_free_memory() noexcept { _heapmin(); }

// The process heap is shared by every thread already.
void share_allocator_heaps() noexcept {}

}  // namespace client::proxy::detail
