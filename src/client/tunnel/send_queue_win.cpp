#include "client/tunnel/send_queue.h"

namespace client::proxy::detail {

// Winsock tells no send-queue size without extra set-up; progress there is seen per fragment.
std::optional<std::size_t> bytes_in_send_queue(std::intptr_t) noexcept { return std::nullopt; }

}  // namespace client::proxy::detail
