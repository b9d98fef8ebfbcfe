#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "client/connect/proxy_manager.h"
#include "client/home/home_options.h"
#include "client/vpn/vpn_manager.h"

namespace client::ui {

class HomeFrame;

// The mode of the connection the home screen brought up.
enum class ActiveMode { none, wireguard, proxy };

// What a connect or disconnect worker hands back to the screen.
struct ToggleOutcome {
    std::string error;     // user-visible, empty on success
    bool started = false;  // a connection came up: start the ticks
    bool stopped = false;  // a connection was taken down: stop them
    // The service refused the stored login (HTTP 401): the user must log in again.
    bool login_expired = false;
};

// The connection managers and the state the home screen shares with its workers, free of Qt.
// Workers hold it by shared_ptr, so it outlives a screen that goes while one still runs.
// `frame` is read and written on the UI thread only: posted results check it first.
class HomeCore {
  public:
    HomeCore(platform::ProcessRunner& runner, platform::InternetSettings& settings,
             const HomeOptions& options);

    vpn::VpnManager vpn;
    proxy::ProxyManager proxy;
    HomeFrame* frame = nullptr;

    // Either manager, else a tunnel service that runs whoever started it (an sc query).
    bool is_connected();
    // Disconnects whichever manager is connected; a tunnel service neither manager brought up
    // is left alone. Throws when the system proxy can be neither restored nor switched off.
    void disconnect_all();

    ActiveMode active_mode() const { return active_mode_.load(); }

    // The whole of one worker: a disconnect when connected, else a connect of `region_id`,
    // reporting its progress texts. Never throws: every failure ends in `error`.
    ToggleOutcome run_toggle(const std::string& region_id,
                             const std::function<void(const std::string&)>& progress);
    // The connect half, from the service's configuration answer; throws on bad answers.
    ToggleOutcome connect_with(const nlohmann::ordered_json& config, const std::string& region_id);
    // The service no longer accepts the login the session was opened with: the connection goes
    // the way a connect refused for that reason goes. Never throws.
    ToggleOutcome end_refused_login();

    // Held by every worker that drives the managers (connect, disconnect, logout) for its whole
    // run, its posted result included, so results reach the screen in the order of the work.
    std::mutex& operation_mutex() { return operation_mutex_; }

    // Runs `body` on a detached thread that catches everything; counted until it ends. Throws
    // std::system_error when no thread can be started.
    static void run_detached(const std::shared_ptr<HomeCore>& core, std::function<void()> body);
    int live_threads() const;
    // Waits until no counted thread runs; false after `limit`.
    bool wait_idle(std::chrono::milliseconds limit);

  private:
    std::atomic<ActiveMode> active_mode_{ActiveMode::none};
    std::mutex operation_mutex_;
    mutable std::mutex threads_mutex_;
    std::condition_variable threads_cv_;
    int live_threads_ = 0;
};

// The connection mode an answer asks for: "proxy" or anything else (WireGuard).
std::string config_mode(const nlohmann::ordered_json& config);

// What the service says when it no longer accepts a login.
inline constexpr const char* LOGIN_EXPIRED_TEXT = "登录已失效，请重新登录";

// Whether the service refuses the stored login (an answer of 401); any other outcome, a failed
// request included, is no refusal.
bool service_refuses_login();

}  // namespace client::ui
