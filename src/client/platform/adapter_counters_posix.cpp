/*
 * Reads an adapter's byte totals from the two statistics files that the Linux kernel keeps for it
 * under /sys/class/net.
 */
#include <fstream>

#include "client/platform/adapter_counters.h"

namespace client::platform {

std::optional<AdapterCounters> adapter_counters(const std::string& alias) {
    // An interface name is one path element.
    if (alias.empty() || alias == "." || alias == ".." || alias.find('/') != std::string::npos)
        return std::nullopt;
    const std::string dir = "/sys/class/net/" + alias + "/statistics/";
    AdapterCounters counters;
    std::ifstream rx(dir + "rx_bytes"), tx(dir + "tx_bytes");
    // Without such an adapter the streams never open, so the first extraction fails.
    if (!(rx >> counters.received) || !(tx >> counters.sent)) return std::nullopt;
    return counters;
}

}  // namespace client::platform
