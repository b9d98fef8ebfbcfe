#include <malloc.h>

#include "client/tunnel/bytes.h"

namespace client::proxy::detail {

// glibc keeps freed memory in per-thread arenas; after a burst over many relay threads that is
// tens of megabytes nobody uses.
void trim_free_memory() noexcept { malloc_trim(0); }

void share_allocator_heaps() noexcept { mallopt(M_ARENA_MAX, 4); }

}  // namespace client::proxy::detail
