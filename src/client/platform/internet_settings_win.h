#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/platform/internet_settings.h"

// The Windows side of the proxy settings, open for the Windows tests.
namespace client::platform {

// WinINet's per-connection states and the dial-up/VPN entries that have them.
class ConnectionOptions {
  public:
    virtual ~ConnectionOptions() = default;
    virtual std::vector<std::string> names() = 0;
    // Both throw SettingsError with the system's text.
    virtual ConnectionProxy read(const std::string& name) = 0;
    virtual void apply(const std::string& name, const ConnectionProxy& state) = 0;
};

// INTERNET_OPTION_PER_CONNECTION_OPTION for the LAN and each entry RasEnumEntriesW lists.
std::unique_ptr<ConnectionOptions> wininet_connection_options();

// The settings under HKEY_CURRENT_USER\<key_path>, and the entries through `live` when given
// (the product's key and WinINet; tests use a key of their own and their own entries, or none:
// then only a LAN entry exists, direct, and writing it changes nothing).
std::unique_ptr<InternetSettings> make_registry_internet_settings(
    std::wstring key_path, std::unique_ptr<ConnectionOptions> live);

// The refresh notices every running program acts on.
void send_proxy_notices() noexcept;

}  // namespace client::platform
