#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "client/api/ad_banner.h"
#include "client/connect/proxy_manager.h"
#include "client/platform/internet_settings.h"
#include "client/platform/process_runner.h"
#include "client/vpn/vpn_options.h"

namespace client::ui {

// Every wait of the home screen; the defaults are the product's, tests shorten them.
struct HomeOptions {
    std::chrono::milliseconds watchdog{45'000};       // a connect or disconnect gives up
    std::chrono::milliseconds stats_interval{1'000};  // speed labels
    int tunnel_check_ticks = 5;  // a WireGuard connection asks whether its service still runs
    std::chrono::milliseconds usage_interval{30'000};  // usage reports in WireGuard mode
    int usage_max_seconds = 30;                        // online seconds one report may carry
    // How long the screen's destructor waits for its background threads, which use the
    // window's platform parts.
    std::chrono::milliseconds teardown_wait{2'000};
    api::AdBannerOptions banner;  // the picture's time-out and where the fallbacks are
    // Opens a banner link; empty: the default web browser.
    std::function<void(const std::string&)> open_url;
    vpn::VpnOptions vpn;
    proxy::ProxyManagerOptions proxy;
};

// What the home screen's connection managers take from the operating system.
struct HomeDeps {
    platform::ProcessRunner& runner;
    platform::InternetSettings& settings;
    HomeOptions options;
};

}  // namespace client::ui
