#include "client/connect/system_proxy.h"

#include "client/log/log.h"
#include "client/proxy/proxy_error.h"

namespace client::proxy {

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

void write_proxy_settings(platform::InternetSettings& settings, std::uint32_t enable,
                          const std::string& server, const std::string& override) {
    try {
        settings.write_dword("ProxyEnable", enable);
        if (!server.empty()) settings.write_string("ProxyServer", server);
        if (!override.empty()) settings.write_string("ProxyOverride", override);
    } catch (const platform::SettingsError& e) {
        log::error(std::string("system proxy write failed: ") + e.what());
        throw ProxyError(e.what());
    }
    log::info("system proxy written: ProxyEnable=" + std::to_string(enable) +
              (server.empty() ? "" : ", ProxyServer=" + server) +
              (override.empty() ? "" : ", ProxyOverride=" + override));
    notify_proxy_change(settings);
}

StoredProxySettings read_stored_proxy_settings(platform::InternetSettings& settings) {
    try {
        return {settings.read_dword("ProxyEnable"), settings.read_string("ProxyServer"),
                settings.read_string("ProxyOverride")};
    } catch (const platform::SettingsError& e) {
        throw ProxyError(e.what());
    }
}

void restore_proxy_settings(platform::InternetSettings& settings,
                            const StoredProxySettings& stored) {
    try {
        const auto put = [&](const char* name, const std::optional<std::string>& value) {
            if (value)
                settings.write_string(name, *value);
            else
                settings.delete_value(name);
        };
        // The texts first: the switch changes only once they are the user's again.
        put("ProxyServer", stored.server);
        put("ProxyOverride", stored.override);
        if (stored.enable)
            settings.write_dword("ProxyEnable", *stored.enable);
        else
            settings.delete_value("ProxyEnable");
    } catch (const platform::SettingsError& e) {
        log::error(std::string("system proxy restore failed: ") + e.what());
        throw ProxyError(e.what());
    }
    log::info("system proxy restored: ProxyEnable=" +
              (stored.enable ? std::to_string(*stored.enable) : "(absent)") +
              ", ProxyServer=" + stored.server.value_or("(absent)") +
              ", ProxyOverride=" + stored.override.value_or("(absent)"));
    notify_proxy_change(settings);
}

void notify_proxy_change(platform::InternetSettings& settings) noexcept { settings.notify(); }

void clear_stale_proxy(platform::InternetSettings& settings, int socks_port,
                       int http_port) noexcept {
    // Best effort at start-up: a failure here must not stop the window from opening.
    try {
        const auto s = read_proxy_settings(settings);
        if (s.enable == 0) return;
        if (s.server.find(std::to_string(socks_port)) != std::string::npos ||
            s.server.find(std::to_string(http_port)) != std::string::npos)
            write_proxy_settings(settings, 0, "");
    } catch (...) {
    }
}

}  // namespace client::proxy
