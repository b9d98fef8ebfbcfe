#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "client/platform/internet_settings.h"

// The Windows side of the proxy settings, open for the Windows tests.
namespace client::platform {

// WinINet's per-connection settings of the LAN connection.
struct ConnectionState {
    DWORD flags = 0;  // PROXY_TYPE_DIRECT, _PROXY, _AUTO_PROXY_URL, _AUTO_DETECT
    std::wstring server;
    std::wstring bypass;
    std::wstring autoconfig_url;
    bool operator==(const ConnectionState&) const = default;
};

// The three registry values as they stand.
struct ProxyValues {
    DWORD enable = 0;
    std::wstring server;
    std::wstring bypass;
    bool operator==(const ProxyValues&) const = default;
};

// What the user had before the client first wrote.
struct SavedConnection {
    ProxyValues values;
    ConnectionState state;
};

// Reads and sets WinINet's live per-connection state.
class ConnectionOptions {
  public:
    virtual ~ConnectionOptions() = default;
    virtual std::optional<ConnectionState> read() = 0;
    // Best effort; the registry values stay what programs read at their next start.
    virtual void apply(const ConnectionState& state) = 0;
};

std::unique_ptr<ConnectionOptions> wininet_connection_options();

// What the per-connection state should be once the registry holds `now`, `current` being what
// WinINet says. A proxy switched on that the user did not have gets the manual proxy alone
// (auto-detection and a PAC address would take precedence over it); anything else mirrors the
// values onto the user's own flags and PAC address, saved before the client's first write.
ConnectionState next_connection_state(const ProxyValues& now,
                                      const std::optional<SavedConnection>& saved,
                                      const ConnectionState& current);

// Whether `now` ends the client's own proxy, after which the saved state is done with.
bool ends_own_proxy(const ProxyValues& now, const SavedConnection& saved);

// The settings under HKEY_CURRENT_USER\<key_path>, and WinINet's live state through `live`
// when given (the product's key and options; tests use a key of their own and no live state).
std::unique_ptr<InternetSettings> make_registry_internet_settings(
    std::wstring key_path, std::unique_ptr<ConnectionOptions> live);

}  // namespace client::platform
