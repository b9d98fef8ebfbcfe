#pragma once

#include <cstdint>
#include <string>

namespace client {

// Outcome of a connect or disconnect of either connection manager.
struct ConnectionResult {
    bool success = false;
    std::string error;  // user-visible text, set on failure
    std::string mode;   // "wireguard" or "proxy", set on a successful connect
};

// Traffic figures of the running tunnel; always handed out as a copy.
struct TrafficStats {
    std::int64_t upload_speed = 0;  // bytes per second over the last second
    std::int64_t download_speed = 0;
    std::int64_t total_up = 0;  // bytes since the tunnel came up
    std::int64_t total_down = 0;
};

}  // namespace client
