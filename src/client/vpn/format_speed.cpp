#include "client/vpn/format_speed.h"

#include <cstdio>

namespace client::vpn {
namespace {

std::string with_unit(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s/s", value, unit);
    return text;
}

}  // namespace

std::string format_speed(double bps) {
    // The unit is picked before rounding, so 1048575 B/s reads "1024.0 KB/s".
    for (const char* unit : {"B", "KB", "MB", "GB"}) {
        if (bps < 1024) return with_unit(bps, unit);
        bps /= 1024;
    }
    return with_unit(bps, "TB");
}

}  // namespace client::vpn
