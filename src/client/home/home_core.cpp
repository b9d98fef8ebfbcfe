#include "client/home/home_core.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <thread>

#include "client/api/api_error.h"
#include "client/api/operations.h"
#include "client/api/regions.h"
#include "client/api/session_store.h"
#include "client/log/log.h"
#include "client/log/redact.h"
#include "client/proxy/proxy_texts.h"

namespace client::ui {
namespace {

using nlohmann::ordered_json;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of non-ASCII text can be where char is signed.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::runtime_error bad_field(const std::string& key) {
    return std::runtime_error("服务器返回的线路配置无效（" + key + "）");
}

// A text field of the answer: "" when absent or null; a number is taken as its decimal text.
std::string text_field(const ordered_json& config, const std::string& key) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    throw bad_field(key);
}

// The upstream credentials must be in the answer; an empty text is passed on as it is.
std::string required_text(const ordered_json& config, const std::string& key) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null())
        throw std::runtime_error("服务器返回的线路配置缺少 " + key);
    return text_field(config, key);
}

// An integer or decimal text; 0 when absent or empty. Anything outside 0..65535 is refused
// here rather than handed to the sockets.
int port_field(const ordered_json& config, const std::string& key) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return 0;
    long long value = 0;
    if (it->is_number_integer()) {
        value = it->get<long long>();
    } else if (it->is_string()) {
        const std::string text = trimmed(it->get<std::string>());
        if (text.empty()) return 0;
        // Five characters at most keep std::stoll from overflowing, and the digit test refuses
        // signs and decimal points. "65536" passes here and is refused by the range check below,
        // while "00080" is accepted as 80.
        if (text.size() > 5 || !std::all_of(text.begin(), text.end(),
                                            [](unsigned char c) { return std::isdigit(c) != 0; }))
            throw bad_field(key);
        value = std::stoll(text);
    } else {
        throw bad_field(key);
    }
    if (value < 0 || value > 65535) throw bad_field(key);
    return static_cast<int>(value);
}

// The keeper asks the service before it gives up on a login.
proxy::ProxyManagerOptions with_login_check(proxy::ProxyManagerOptions options) {
    // A check the caller has already set is kept; only an empty one is filled in.
    if (!options.keeper.login_refused) options.keeper.login_refused = service_refuses_login;
    return options;
}

}  // namespace

bool service_refuses_login() {
    try {
        api::get_me();
        return false;
    } catch (const api::ApiError& e) {
        // Only a 401 counts as a refusal. Other statuses and failed requests return false, so an
        // outage of the service is not taken for an expired login.
        return e.status() == 401;
    } catch (const std::exception&) {
        return false;
    }
}

// "mode" wins over "connectionMode", and an answer with neither means WireGuard. Lowering the
// result lets "Proxy" match the comparison with "proxy" in connect_with().
std::string config_mode(const ordered_json& config) {
    std::string mode = text_field(config, "mode");
    if (mode.empty()) mode = text_field(config, "connectionMode");
    if (mode.empty()) mode = "wireguard";
    return lowered(mode);
}

HomeCore::HomeCore(platform::ProcessRunner& runner, platform::InternetSettings& settings,
                   const HomeOptions& options)
    : vpn(runner, options.vpn), proxy(settings, with_login_check(options.proxy)) {}

bool HomeCore::is_connected() {
    if (vpn.connected()) return true;
    if (proxy.connected) return true;
    // Asked last, so the service query runs only when neither manager reports a connection.
    return vpn.is_tunnel_running();
}

void HomeCore::disconnect_all() {
    if (vpn.connected()) vpn.disconnect();
    if (proxy.connected) proxy.disconnect();
    // Reached only when no disconnect has thrown; after a failure the old mode stays, matching a
    // connection that may still be up.
    active_mode_ = ActiveMode::none;
}

ToggleOutcome HomeCore::run_toggle(const std::string& region_id,
                                   const std::function<void(const std::string&)>& progress) {
    ToggleOutcome outcome;
    try {
        if (is_connected()) {
            log::info("disconnect requested");
            disconnect_all();
            outcome.stopped = true;
            return outcome;
        }
        progress("正在获取线路配置...");
        log::info("connect requested, channel " + region_id);
        const ordered_json config = api::get_vpn_config(region_id);
        progress("正在建立 VPN 隧道...");
        return connect_with(config, region_id);
    } catch (const api::ApiError& e) {
        outcome.login_expired = e.status() == 401;
        // The service words a refused token its own way ("未登录"); every path that ends a login
        // tells the user the same.
        outcome.error = outcome.login_expired ? LOGIN_EXPIRED_TEXT : e.message();
        log::error("connect failed: " + e.message() + " (HTTP " +
                   std::to_string(e.status().value_or(0)) + ")");
    } catch (const std::exception& e) {
        outcome.error = proxy::humanize_proxy_error(e);
        log::error("connect failed: " + outcome.error + " (" + e.what() + ")");
    } catch (...) {
        outcome.error = "连接失败";
    }
    return outcome;
}

ToggleOutcome HomeCore::connect_with(const ordered_json& config, const std::string& region_id) {
    if (!config.is_object()) throw std::runtime_error("服务器返回的线路配置无效");
    const std::string returned = text_field(config, "regionId");
    if (!returned.empty() && returned != region_id)
        throw api::ApiError("线路配置不匹配：已选 " + api::region_label(region_id) +
                            "，服务器返回 " + api::region_label(returned));

    ToggleOutcome outcome;
    if (config_mode(config) == "proxy") {
        std::string transport = lowered(text_field(config, "proxyTransport"));
        if (transport.empty()) transport = "socks5";
        const std::string host = text_field(config, "proxyHost");
        const int port = port_field(config, "proxyPort");
        const std::string username = required_text(config, "proxyUsername");
        const std::string password = required_text(config, "proxyPassword");
        log::remember_secret(log::SecretKind::username, username);
        log::remember_secret(log::SecretKind::password, password);
        log::info("proxy connect, channel " + region_id + ", transport " + transport +
                  ", upstream " + host + ":" + std::to_string(port));
        std::string ws_url, ws_token;
        if (transport == "ws") {
            ws_url = text_field(config, "proxyWsUrl");
            ws_token = api::load_token().value_or("");
        }
        const ConnectionResult result =
            proxy.connect(host, port, username, password, ws_url, ws_token);
        if (result.success) {
            active_mode_ = ActiveMode::proxy;
            outcome.started = true;
        } else {
            outcome.error = result.error.empty() ? "代理连接失败" : result.error;
        }
        log::write(result.success ? log::Level::info : log::Level::error,
                   "proxy connect, channel " + region_id + ": " +
                       (result.success ? "connected" : outcome.error));
        return outcome;
    }

    const std::string text = text_field(config, "config");
    const std::string server_key = trimmed(text_field(config, "serverPublicKey"));
    const std::string endpoint = trimmed(text_field(config, "endpoint"));
    if (!server_key.empty() && text.find(server_key) == std::string::npos)
        throw api::ApiError("服务器 PublicKey 未写入配置，请重新登录后再试");
    if (!endpoint.empty() && text.find(endpoint) == std::string::npos)
        throw api::ApiError("服务器 Endpoint 未写入配置，请重新登录后再试");
    log::info("wireguard connect, channel " + region_id + ", endpoint " + endpoint);
    const ConnectionResult result = vpn.connect(text);
    if (result.success) {
        active_mode_ = ActiveMode::wireguard;
        outcome.started = true;
    } else {
        outcome.error = result.error.empty() ? "连接失败" : result.error;
    }
    log::write(result.success ? log::Level::info : log::Level::error,
               "wireguard connect, channel " + region_id + ": " +
                   (result.success ? "connected" : outcome.error));
    return outcome;
}

ToggleOutcome HomeCore::end_refused_login() {
    ToggleOutcome outcome;
    outcome.error = LOGIN_EXPIRED_TEXT;
    outcome.login_expired = true;
    log::warn("the service refused the login: the connection ends");
    try {
        if (proxy.connected) proxy.disconnect();
        active_mode_ = ActiveMode::none;
        outcome.stopped = true;
    } catch (const std::exception&) {
        // The system proxy could not be given back: the connection stays as it is, and the
        // login text still leads the user to log in again, whose logout retries the disconnect.
    }
    return outcome;
}

// The count goes up before the thread starts; if the thread did it itself, wait_idle() could see
// zero while a worker was about to run.
void HomeCore::run_detached(const std::shared_ptr<HomeCore>& core, std::function<void()> body) {
    {
        std::lock_guard lock(core->threads_mutex_);
        ++core->live_threads_;
    }
    // The captured shared_ptr keeps the mutex, the counter and the condition variable alive until
    // the worker has signed off, even when the screen has already let go of the core.
    auto done = [core] {
        std::lock_guard lock(core->threads_mutex_);
        --core->live_threads_;
        core->threads_cv_.notify_all();
    };
    try {
        std::thread([done, body = std::move(body)] {
            // An exception leaving a thread would end the process.
            try {
                body();
            } catch (...) {
            }
            done();
        }).detach();
    } catch (...) {
        // No thread was started, so the count is taken back here; otherwise live_threads() would
        // stay too high and each later wait_idle() would run to its limit.
        done();
        throw;
    }
}

int HomeCore::live_threads() const {
    std::lock_guard lock(threads_mutex_);
    return live_threads_;
}

// Returns at once when nothing is running. The predicate is checked again after each wake-up, so
// one worker ending among several does not end the wait.
bool HomeCore::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(threads_mutex_);
    return threads_cv_.wait_for(lock, limit, [this] { return live_threads_ == 0; });
}

}  // namespace client::ui
