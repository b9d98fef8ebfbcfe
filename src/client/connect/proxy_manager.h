#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/config.h"
#include "client/connect/session_keeper.h"
#include "client/connect/system_proxy.h"
#include "client/connect/traffic_rate.h"
#include "client/connection.h"
#include "client/guard/proxy_watch.h"
#include "client/platform/internet_settings.h"
#include "client/platform/network_watch.h"
#include "client/proxy/local_proxy.h"

namespace client::proxy {

// Time-outs in seconds.
struct ProxyManagerOptions {
    LocalProxyOptions local;  // listener ports (0: any free port) and their time-outs
    std::string connectivity_probe = config::CONNECTIVITY_PROBE;  // host:port with /connecttest.txt
    double upstream_probe_timeout = 10.0;
    double ws_probe_timeout = 20.0;
    double session_start_timeout = 20.0;
    double local_connect_timeout = 5.0;
    double local_io_timeout = 20.0;
    SessionKeeperOptions keeper;  // how an ended session is replaced while connected
    double speed_sample = 0.5;    // get_stats measures speeds over at least this long
    // Where the user's settings are kept while ours are set; empty: proxy_journal_file().
    std::filesystem::path journal_file;
    // Tells the multiplexed session of a resume from sleep or a network change while connected.
    std::function<std::unique_ptr<platform::NetworkWatch>(std::function<void()>)> watch_network =
        platform::watch_network;
    // Told when the user's settings come to depend on this process and when they no longer do.
    std::shared_ptr<guard::ProxyWatch> watch;
};

// Strings the proxy tunnel together: upstream probe, optional multiplexed session, local
// listeners, an end-to-end probe through them, and only then the user's system proxy.
// connect and disconnect run on one worker thread at a time; `connected` and get_stats are
// read from the UI thread.
class ProxyManager {
  public:
    explicit ProxyManager(platform::InternetSettings& settings, ProxyManagerOptions options = {});
    ~ProxyManager();
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    // Every failure comes back in the result, with nothing of this attempt left running.
    // Throws only when tearing down the previous connection could neither restore nor switch
    // off the system proxy.
    ConnectionResult connect(const std::string& host, int port, const std::string& username,
                             const std::string& password, const std::string& ws_url = "",
                             const std::string& ws_token = "");

    // Stops everything and writes the saved settings back (or at least switches the proxy off).
    // Throws ProxyError only when neither write succeeds; the listeners and the session are
    // gone then, but `connected` and the saved settings stay for the next attempt.
    ConnectionResult disconnect();

    // The bytes the local proxies have relayed since the connection came up and the speeds
    // over the last second or so; zeros while not connected.
    TrafficStats get_stats() const { return rate_.read(); }

    // Whether a multiplexed session carries the connections (false: one tunnel each).
    bool session_active() const { return session_health() == SessionHealth::up; }
    // How the multiplexed session fares; none without one. From any thread.
    SessionHealth session_health() const;

    // The ports the listeners are bound to while connected, else 0.
    int socks_port() const { return socks_port_.load(); }
    int http_port() const { return http_port_.load(); }

    // End-to-end check through the local SOCKS5 listener on socks_port; throws ProxyError with
    // the user's text.
    void probe_local_proxy(int socks_port) const;

    std::atomic<bool> connected{false};

  private:
    ConnectionResult disconnect_locked();
    std::filesystem::path journal_file() const;

    platform::InternetSettings& settings_;
    ProxyManagerOptions options_;
    std::mutex op_mutex_;  // admits one connect or disconnect at a time
    std::unique_ptr<LocalProxy> local_;
    // Written by connect and disconnect, read by session_health from the UI thread.
    mutable std::mutex keeper_mutex_;
    std::shared_ptr<SessionKeeper> keeper_;
    std::unique_ptr<platform::NetworkWatch> watch_;  // while a session is kept
    std::optional<SystemProxyState> saved_;
    std::string ours_;  // the server text written over saved_
    TrafficRate rate_;
    std::atomic<int> socks_port_{0};
    std::atomic<int> http_port_{0};
};

}  // namespace client::proxy
