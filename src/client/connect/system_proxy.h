#pragma once

#include <cstdint>
#include <map>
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

// The values as they are stored; a value that does not exist is empty.
struct StoredProxySettings {
    std::optional<std::uint32_t> enable;
    std::optional<std::string> server;
    std::optional<std::string> override;
    std::optional<std::string> autoconfig_url{};  // absent in journals of the earlier version
    bool operator==(const StoredProxySettings&) const = default;
};

// Everything the user's system proxy is made of: the values and the state of every connection
// entry ("" is the LAN). A journal of the earlier version knew the first three values only.
struct SystemProxyState {
    SystemProxyState() = default;
    // Values alone, as the earlier version kept them: not complete.
    SystemProxyState(StoredProxySettings only_values)
        : values(std::move(only_values)), complete(false) {}

    StoredProxySettings values;
    std::map<std::string, platform::ConnectionProxy> connections;
    bool complete = true;  // false: the entries and AutoConfigURL were not recorded
    bool operator==(const SystemProxyState&) const = default;
};

// WinINet's per-scheme form, pointing HTTP and HTTPS at the local HTTP proxy and SOCKS at the
// local SOCKS5 proxy.
std::string proxy_server_text(int socks_port = LOCAL_SOCKS_PORT, int http_port = LOCAL_HTTP_PORT);
inline const std::string PROXY_SERVER = proxy_server_text();
// Loopback, every private and link-local IPv4 range, and plain host names without a dot.
inline constexpr const char* PROXY_BYPASS =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;169.254.*;[::1];<local>";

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

// The values and every entry as they stand. Throws ProxyError.
SystemProxyState read_system_proxy(platform::InternetSettings& settings);

// Points the LAN and every dial-up/VPN entry at `server` with `bypass` and nothing that would
// take precedence (auto-detection, a PAC address), then the values, then notifies. Throws
// ProxyError.
void point_system_proxy(platform::InternetSettings& settings, const std::string& server,
                        const std::string& bypass);

// Puts back exactly `saved`: each recorded entry, then every value (absent ones removed, after
// the entries, which may rewrite them), then notifies. For a state that is not complete, the
// entries still pointing at `ours` get the recorded values. Throws ProxyError.
void restore_system_proxy(platform::InternetSettings& settings, const SystemProxyState& saved,
                          const std::string& ours);

// Switches off the manual proxy of the values and of every entry whose server is `ours`,
// leaving the texts. Throws ProxyError.
void switch_off_system_proxy(platform::InternetSettings& settings, const std::string& ours);

void notify_proxy_change(platform::InternetSettings& settings) noexcept;

// Start-up reset of a system proxy an earlier run left pointing at our ports; never fails.
void clear_stale_proxy(platform::InternetSettings& settings, int socks_port = LOCAL_SOCKS_PORT,
                       int http_port = LOCAL_HTTP_PORT) noexcept;

}  // namespace client::proxy
