#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/platform/adapter_counters.h"

namespace client::vpn {

// The product's answers: WireGuard beside the executable or installed, ~/.tarnvale, the
// platform's elevation check, a real sleep.
std::filesystem::path product_wireguard_dir();
std::filesystem::path product_config_dir();
bool product_is_admin();
std::filesystem::path product_system_dir();
void product_sleep(std::chrono::milliseconds duration);

// Where VpnManager finds things, and every wait and time-out it uses. The defaults are the
// product's; tests shorten the waits and point the folders at scratch space.
struct VpnOptions {
    using ms = std::chrono::milliseconds;

    // The folder to look for wireguard.exe and wg.exe in; asked anew on every lookup.
    std::function<std::filesystem::path()> wireguard_dir = product_wireguard_dir;
    // The folder that receives the tunnel configuration file.
    std::function<std::filesystem::path()> config_dir = product_config_dir;
    // Whether the process already has administrator rights.
    std::function<bool()> is_admin = product_is_admin;
    // The fixed pauses of the removal and of the tunnel checks.
    std::function<void(ms)> sleep = product_sleep;
    // The folder of sc.exe and Windows PowerShell.
    std::function<std::filesystem::path()> system_dir = product_system_dir;
    // Wall-clock time, which the elevated step compares with the deadline it is given.
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    // The tunnel adapter's byte counters, readable without elevation.
    std::function<std::optional<platform::AdapterCounters>(const std::string&)> adapter_counters =
        platform::adapter_counters;

    ms wireguard_timeout{120'000};  // wireguard.exe run directly
    ms elevated_timeout{60'000};    // any elevated run, UAC prompt included
    ms script_timeout{45'000};      // the one-prompt install script, UAC prompt included
    ms script_end_margin{3'000};    // the elevated checks end this long before script_timeout
    ms running_query_timeout{10'000};
    ms uninstall_wait{500};
    ms cleanup_wait{400};
    int cleanup_attempts = 3;
    ms check_interval{1'000};  // between tunnel checks
    ms poll_interval{1'000};   // between statistics polls
};

}  // namespace client::vpn
