#pragma once

#include <string>

namespace client::vpn {

// A byte rate for display: "512.0 B/s", "1.5 KB/s", ... up to TB/s, one decimal.
std::string format_speed(double bps);

}  // namespace client::vpn
