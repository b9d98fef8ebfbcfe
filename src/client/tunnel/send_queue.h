#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace client::proxy::detail {

// Bytes a connected TCP socket still holds for its peer (not yet acknowledged), where the
// platform tells. A write waiting on a full send buffer moves bytes while this falls, long
// before the kernel takes the next ones.
std::optional<std::size_t> bytes_in_send_queue(std::intptr_t socket) noexcept;

}  // namespace client::proxy::detail
