#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace client::platform {

struct AdapterCounters {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// The byte counters of the network adapter named `alias`, which any user may read (WireGuard
// names a tunnel's adapter after the tunnel); none when there is no such adapter.
std::optional<AdapterCounters> adapter_counters(const std::string& alias);

}  // namespace client::platform
