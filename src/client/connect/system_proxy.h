#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/platform/internet_settings.h"
#include "client/proxy/ports.h"

namespace client::proxy {

// The current user's system proxy, one field per stored value.
struct ProxySettings {
    std::uint32_t enable = 0;
    std::string server;
    std::string override;
    bool operator==(const ProxySettings&) const = default;
};

// The three values as they are stored; a value that does not exist is empty.
struct StoredProxySettings {
    std::optional<std::uint32_t> enable;
    std::optional<std::string> server;
    std::optional<std::string> override;
    bool operator==(const StoredProxySettings&) const = default;
};

// WinINet's per-scheme form, pointing HTTP and HTTPS at the local HTTP proxy and SOCKS at the
// local SOCKS5 proxy.
std::string proxy_server_text(int socks_port = LOCAL_SOCKS_PORT, int http_port = LOCAL_HTTP_PORT);
inline const std::string PROXY_SERVER = proxy_server_text();
inline constexpr const char* PROXY_BYPASS = "localhost;127.*;10.*;192.168.*;<local>";

// Throws ProxyError with the system's text when the settings cannot be opened.
ProxySettings read_proxy_settings(platform::InternetSettings& settings);

// Sets ProxyEnable, and the two texts only when non-empty: nothing is ever deleted, so
// (0, "") just switches the proxy off. Notifies afterwards. Throws ProxyError.
void write_proxy_settings(platform::InternetSettings& settings, std::uint32_t enable,
                          const std::string& server, const std::string& override = "");

// Throws ProxyError with the system's text when the settings cannot be opened.
StoredProxySettings read_stored_proxy_settings(platform::InternetSettings& settings);

// Puts every value back as it was: present ones are written, absent ones removed, so nothing we
// added stays behind. Notifies afterwards. Throws ProxyError.
void restore_proxy_settings(platform::InternetSettings& settings,
                            const StoredProxySettings& stored);

void notify_proxy_change(platform::InternetSettings& settings) noexcept;

// Start-up reset of a system proxy an earlier run left pointing at our ports; never fails.
void clear_stale_proxy(platform::InternetSettings& settings, int socks_port = LOCAL_SOCKS_PORT,
                       int http_port = LOCAL_HTTP_PORT) noexcept;

}  // namespace client::proxy
