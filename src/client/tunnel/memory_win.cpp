#include <malloc.h>

#include "client/tunnel/bytes.h"

namespace client::proxy::detail {

void trim_free_memory() noexcept { _heapmin(); }

}  // namespace client::proxy::detail
