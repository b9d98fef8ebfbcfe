#include "client/connect/system_proxy.h"

#include <vector>

#include "client/proxy/proxy_error.h"

namespace client::proxy {
namespace {

using platform::ConnectionProxy;
using platform::PROXY_DIRECT;
using platform::PROXY_MANUAL;

template <typename Body>
auto as_proxy_error(Body&& body) {
    try {
        return body();
    } catch (const platform::SettingsError& e) {
        throw ProxyError(e.what());
    }
}

void put_text(platform::InternetSettings& settings, const char* name,
              const std::optional<std::string>& value) {
    if (value)
        settings.write_string(name, *value);
    else
        settings.delete_value(name);
}

// The texts first: the switch changes only once they are the user's again.
void put_values(platform::InternetSettings& settings, const StoredProxySettings& stored,
                bool with_autoconfig) {
    put_text(settings, "ProxyServer", stored.server);
    put_text(settings, "ProxyOverride", stored.override);
    if (with_autoconfig) put_text(settings, "AutoConfigURL", stored.autoconfig_url);
    if (stored.enable)
        settings.write_dword("ProxyEnable", *stored.enable);
    else
        settings.delete_value("ProxyEnable");
}

// The LAN first, then the dial-up and VPN entries.
std::vector<std::string> entry_names(platform::InternetSettings& settings) {
    std::vector<std::string> names{""};
    for (auto& name : settings.connection_names())
        if (!name.empty()) names.push_back(std::move(name));
    return names;
}

// Clears the manual proxy of every entry `ours` says is ours; true when one was.
template <typename Ours>
bool switch_off_entries(platform::InternetSettings& settings, Ours ours) {
    bool changed = false;
    for (const auto& name : entry_names(settings)) {
        auto state = settings.read_connection(name);
        if (!(state.flags & PROXY_MANUAL) || !ours(state.server)) continue;
        state.flags = (state.flags & ~PROXY_MANUAL) | PROXY_DIRECT;
        settings.write_connection(name, state);
        changed = true;
    }
    return changed;
}

}  // namespace

// The same ports must give the same text, since recovery recognises our settings by comparing it
// whole. Ports 1080 and 8080 give http and https entries on 8080 and a socks entry on 1080.
std::string proxy_server_text(int socks_port, int http_port) {
    const auto http = "127.0.0.1:" + std::to_string(http_port);
    return "http=" + http + ";https=" + http + ";socks=127.0.0.1:" + std::to_string(socks_port);
}

ProxySettings read_proxy_settings(platform::InternetSettings& settings) {
    try {
        ProxySettings s;
        s.enable = settings.read_dword("ProxyEnable").value_or(0);
        s.server = settings.read_string("ProxyServer").value_or("");
        s.override = settings.read_string("ProxyOverride").value_or("");
        return s;
    } catch (const platform::SettingsError& e) {
        throw ProxyError(e.what());
    }
}

// An empty text means "leave that value alone", not "clear it". A throw part way keeps the writes
// already made and skips the notification, so the caller has to undo them.
void write_proxy_settings(platform::InternetSettings& settings, std::uint32_t enable,
                          const std::string& server, const std::string& override) {
    try {
        settings.write_dword("ProxyEnable", enable);
        if (!server.empty()) settings.write_string("ProxyServer", server);
        if (!override.empty()) settings.write_string("ProxyOverride", override);
    } catch (const platform::SettingsError& e) {
        throw ProxyError(e.what());
    }
    notify_proxy_change(settings);
}

StoredProxySettings read_stored_proxy_settings(platform::InternetSettings& settings) {
    return as_proxy_error([&] {
        return StoredProxySettings{
            settings.read_dword("ProxyEnable"), settings.read_string("ProxyServer"),
            settings.read_string("ProxyOverride"), settings.read_string("AutoConfigURL")};
    });
}

void restore_proxy_settings(platform::InternetSettings& settings,
                            const StoredProxySettings& stored) {
    as_proxy_error([&] { put_values(settings, stored, false); });
    notify_proxy_change(settings);
}

SystemProxyState read_system_proxy(platform::InternetSettings& settings) {
    SystemProxyState state;
    state.values = read_stored_proxy_settings(settings);
    as_proxy_error([&] {
        for (const auto& name : entry_names(settings))
            state.connections[name] = settings.read_connection(name);
    });
    return state;
}

void point_system_proxy(platform::InternetSettings& settings, const std::string& server,
                        const std::string& bypass) {
    as_proxy_error([&] {
        for (const auto& name : entry_names(settings)) {
            auto state = settings.read_connection(name);
            // Auto-detection and a PAC address would win over a manual proxy; their texts
            // stay for the restore.
            state.flags = PROXY_DIRECT | PROXY_MANUAL;
            state.server = server;
            state.bypass = bypass;
            settings.write_connection(name, state);
        }
        settings.write_dword("ProxyEnable", 1);
        settings.write_string("ProxyServer", server);
        settings.write_string("ProxyOverride", bypass);
    });
    notify_proxy_change(settings);
}

void restore_system_proxy(platform::InternetSettings& settings, const SystemProxyState& saved,
                          const std::string& ours) {
    as_proxy_error([&] {
        if (saved.complete) {
            for (const auto& [name, state] : saved.connections) {
                try {
                    settings.write_connection(name, state);
                } catch (const platform::SettingsError&) {
                    // An entry deleted while we were connected has nothing left to restore.
                    if (name.empty()) throw;
                }
            }
        } else {
            // The earlier version wrote the LAN entry only, mirrored from the values.
            for (const auto& name : entry_names(settings)) {
                auto state = settings.read_connection(name);
                if (state.server != ours) continue;
                const bool on = saved.values.enable.value_or(0) != 0;
                state.flags =
                    (state.flags & ~PROXY_MANUAL) | PROXY_DIRECT | (on ? PROXY_MANUAL : 0);
                state.server = saved.values.server.value_or("");
                state.bypass = saved.values.override.value_or("");
                settings.write_connection(name, state);
            }
        }
        // Writing the LAN entry rewrites values: they go last, absent ones removed.
        put_values(settings, saved.values, saved.complete);
    });
    notify_proxy_change(settings);
}

void switch_off_system_proxy(platform::InternetSettings& settings, const std::string& ours) {
    as_proxy_error([&] {
        switch_off_entries(settings, [&](const std::string& server) { return server == ours; });
        settings.write_dword("ProxyEnable", 0);
    });
    notify_proxy_change(settings);
}

void notify_proxy_change(platform::InternetSettings& settings) noexcept { settings.notify(); }

void clear_stale_proxy(platform::InternetSettings& settings, int socks_port,
                       int http_port) noexcept {
    // Best effort at start-up: a failure here must not stop the window from opening.
    const auto ours = [&](const std::string& server) {
        return server.find(std::to_string(socks_port)) != std::string::npos ||
               server.find(std::to_string(http_port)) != std::string::npos;
    };
    try {
        // We write our server into the values whenever we write it into an entry: values
        // without it mean no entry needs a look (a look that Wine's WinINet answers by writing
        // ProxyEnable into a key without one).
        const auto s = read_proxy_settings(settings);
        if (!ours(s.server)) return;
        bool entries = false;
        try {
            entries = switch_off_entries(settings, ours);
        } catch (...) {
        }
        if (s.enable != 0) return write_proxy_settings(settings, 0, "");
        if (entries) notify_proxy_change(settings);
    } catch (...) {
    }
}

}  // namespace client::proxy
