#include "client/connect/proxy_manager.h"

#include <utility>

#include "client/connect/local_probe.h"
#include "client/connect/proxy_journal.h"
#include "client/connect/session_keeper.h"
#include "client/platform/system.h"
#include "client/proxy/ascii_text.h"
#include "client/proxy/local_proxy.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/socks5_client.h"
#include "client/tunnel/per_connection.h"
#include "client/tunnel/session.h"

namespace client::proxy {
namespace {

ConnectionResult failure(std::string error) { return {false, std::move(error), {}}; }

// The text a failure shows the user; anything that is not one of ours still gets a text.
std::string text_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

}  // namespace

ProxyManager::ProxyManager(platform::InternetSettings& settings, ProxyManagerOptions options)
    : settings_(settings), options_(std::move(options)), rate_(options_.speed_sample) {}

// Closing the window ends the process without a clean-up (the next start clears a stale
// proxy), but a manager that goes away in-process must not leave listeners behind.
ProxyManager::~ProxyManager() {
    try {
        disconnect();
    } catch (...) {
        // Best effort: the registry is the only thing left, and the next start resets it.
    }
}

std::filesystem::path ProxyManager::journal_file() const {
    return options_.journal_file.empty() ? proxy_journal_file() : options_.journal_file;
}

SessionHealth ProxyManager::session_health() const {
    std::lock_guard lock(keeper_mutex_);
    return keeper_ ? keeper_->health() : SessionHealth::none;
}

void ProxyManager::probe_local_proxy(int socks_port) const {
    LocalProbeOptions probe;
    probe.socks_port = socks_port;
    probe.target = parse_probe_target(options_.connectivity_probe);
    probe.connect_timeout = options_.local_connect_timeout;
    probe.io_timeout = options_.local_io_timeout;
    probe_local_socks(probe);
}

ConnectionResult ProxyManager::connect(const std::string& host, int port,
                                       const std::string& username, const std::string& password,
                                       const std::string& ws_url, const std::string& ws_token) {
    std::lock_guard lock(op_mutex_);
    // Throws through to the caller when the old settings can be neither restored nor switched
    // off: the user must hear about a system proxy left pointing at dead ports.
    disconnect_locked();

    const std::string url(trim_ascii(ws_url));
    const std::string token(trim_ascii(ws_token));
    const bool use_ws = !url.empty() && !token.empty();
    // The encoding that worked for the last server says nothing about this one.
    WS_USE_B64.store(WsEncoding::unset);

    std::shared_ptr<SessionKeeper> keeper;
    std::unique_ptr<LocalProxy> local;
    // Whatever this attempt started goes again before a failure is reported: listeners first,
    // then the session their connections ride on.
    const auto fail = [&](std::string error) {
        try {
            if (local) local->stop();
            if (keeper) keeper->stop();
        } catch (...) {
            // Best effort: the failure the user must see is the one that brought us here.
        }
        return failure(std::move(error));
    };

    try {
        if (use_ws) {
            probe_ws_upstream(url, token, options_.ws_probe_timeout);
            auto session = std::make_shared<WsSession>(url, token);
            try {
                session->start(options_.session_start_timeout);
                keeper = std::make_shared<SessionKeeper>(url, token, options_.session_start_timeout,
                                                         session, options_.keeper);
            } catch (...) {
                // A server without session mode still serves one tunnel per connection; the
                // failed start has already stopped the session.
            }
        } else {
            probe_upstream(host, port, username, password, options_.upstream_probe_timeout);
        }
    } catch (...) {
        return fail(text_of(std::current_exception()));
    }

    try {
        local = std::make_unique<LocalProxy>(std::string(trim_ascii(host)), port, username,
                                             password, url, token, nullptr, options_.local);
        // While the keeper replaces an ended session, new connections take a tunnel each.
        if (keeper) local->follow_sessions([keeper] { return keeper->current(); });
        local->start();
    } catch (...) {
        return fail(text_of(std::current_exception()));
    }
    if (auto error = local->error()) return fail("本地代理启动失败：" + *error);

    const int socks_port = local->socks_port();
    const int http_port = local->http_port();
    try {
        probe_local_proxy(socks_port);
    } catch (...) {
        return fail(text_of(std::current_exception()));
    }

    const std::string server = proxy_server_text(socks_port, http_port);
    try {
        // The journal goes first: a crash between our write and the restore must not take the
        // user's settings with it.
        auto before = read_system_proxy(settings_);
        // A journal an earlier failed restore left behind still holds the user's settings, as
        // long as the settings are the ones it wrote.
        try {
            if (const auto left = read_proxy_journal(journal_file());
                left && settings_still_ours(before, *left))
                before = left->saved;
        } catch (const JournalError&) {
            // A damaged one holds nothing worth keeping: this connection replaces it.
        }
        write_proxy_journal(journal_file(), {before, server, platform::current_process_id()});
        saved_ = std::move(before);
        ours_ = server;
    } catch (...) {
        return fail("无法设置系统代理：" + text_of(std::current_exception()));
    }
    try {
        point_system_proxy(settings_, server, PROXY_BYPASS);
    } catch (...) {
        const auto error = text_of(std::current_exception());
        // A half-written change would point the system at listeners that are about to stop:
        // put the user's settings back now, and when even that fails keep them in saved_ (and
        // the journal) for the next disconnect or start.
        try {
            restore_system_proxy(settings_, *saved_, ours_);
            saved_.reset();
            remove_proxy_journal(journal_file());
        } catch (...) {
        }
        return fail("无法设置系统代理：" + error);
    }

    rate_.follow(local->traffic());
    local_ = std::move(local);
    if (keeper && options_.watch_network) {
        // Per-connection tunnels start afresh anyway; only the session has something to heal.
        watch_ = options_.watch_network([weak = std::weak_ptr<SessionKeeper>(keeper)] {
            if (const auto k = weak.lock()) k->check_now();
        });
    }
    {
        std::lock_guard keeper_lock(keeper_mutex_);
        keeper_ = std::move(keeper);
    }
    socks_port_ = socks_port;
    http_port_ = http_port;
    connected = true;
    if (options_.watch) options_.watch->armed();
    return {true, {}, "proxy"};
}

ConnectionResult ProxyManager::disconnect() {
    std::lock_guard lock(op_mutex_);
    return disconnect_locked();
}

ConnectionResult ProxyManager::disconnect_locked() {
    watch_.reset();
    if (local_) {
        local_->stop();
        local_.reset();
    }
    std::shared_ptr<SessionKeeper> keeper;
    {
        std::lock_guard keeper_lock(keeper_mutex_);
        keeper = std::move(keeper_);
    }
    if (keeper) keeper->stop();
    socks_port_ = 0;
    http_port_ = 0;
    rate_.follow(nullptr);
    if (saved_) {
        try {
            restore_system_proxy(settings_, *saved_, ours_);
            remove_proxy_journal(journal_file());
            if (options_.watch) options_.watch->disarmed();
        } catch (const std::exception&) {
            // Could not put the user's own settings back: at least switch ours off, and keep
            // the journal, so the next start can still finish the restore. If even that fails,
            // the caller hears it and we stay as we are.
            switch_off_system_proxy(settings_, ours_);
        }
        saved_.reset();
    }
    connected = false;
    return {true, {}, {}};
}

}  // namespace client::proxy
