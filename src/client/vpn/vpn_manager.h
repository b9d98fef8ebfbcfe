#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "client/connection.h"
#include "client/platform/process_runner.h"
#include "client/vpn/service_control.h"
#include "client/vpn/stats_poller.h"
#include "client/vpn/vpn_options.h"

namespace client::vpn {

// The WireGuard connection: writes the configuration, installs and verifies the tunnel service
// (one UAC prompt when not elevated), polls its traffic and removes it again.
// connect, disconnect and cleanup_stale_tunnel run on worker threads and wait for one another;
// get_stats, connected and is_tunnel_running are safe on the UI thread at any time.
class VpnManager {
  public:
    explicit VpnManager(platform::ProcessRunner& runner, VpnOptions options = {});

    // Blocks until the tunnel is up and verified or the attempt failed. Throws only when the
    // configuration cannot be written or the final service query of a failed attempt fails.
    ConnectionResult connect(const std::string& config_text);
    // Stops the poller and removes the tunnel this manager brought up; never fails.
    ConnectionResult disconnect();
    TrafficStats get_stats() const;
    // The window is going and its process runner with it: polling ends, a tunnel stays up.
    void stop_polling() { poller_.stop_and_wait(); }
    bool connected() const { return connected_; }

    // Whether this user's tunnel service runs, whoever of this user started it; another
    // account's tunnel reads as not running.
    bool is_tunnel_running();
    // Removes a tunnel service an earlier run left behind; best effort, never throws.
    void cleanup_stale_tunnel();

    // The configuration file connect writes and installs.
    std::filesystem::path config_path() const;

    // Steps of connect, open for tests.
    ServiceControl& control() { return control_; }
    // Whether the running service counts as working, over at most `checks` checks.
    bool verify_tunnel(int checks = 12);
    // The not-elevated install and verification in one PowerShell run; the text is the
    // user-visible failure, empty on success.
    std::pair<bool, std::string> install_and_verify_elevated(
        const std::filesystem::path& config_path);

  private:
    ConnectionResult connect_guarded(const std::filesystem::path& config_path, bool& established);
    ConnectionResult established_now();
    void safe_uninstall();
    void start_stats();

    ServiceControl control_;
    StatsPoller poller_;
    std::atomic<bool> connected_{false};
    std::mutex operation_mutex_;  // one connect, disconnect or stale clean-up at a time
};

}  // namespace client::vpn
