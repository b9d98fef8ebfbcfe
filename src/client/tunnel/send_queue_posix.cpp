#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "client/tunnel/send_queue.h"

namespace client::proxy::detail {

std::optional<std::size_t> bytes_in_send_queue(std::intptr_t socket) noexcept {
    int queued = 0;
    if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0 || queued < 0)
        return std::nullopt;
    return static_cast<std::size_t>(queued);
}

}  // namespace client::proxy::detail
