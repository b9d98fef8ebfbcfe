#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace client::platform {

// Failure to open or write the per-user proxy settings; what() is the system's text.
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Proxy flags of a connection entry, numbered as WinINet numbers them.
inline constexpr std::uint32_t PROXY_DIRECT = 0x01;
inline constexpr std::uint32_t PROXY_MANUAL = 0x02;
inline constexpr std::uint32_t PROXY_PAC = 0x04;
inline constexpr std::uint32_t PROXY_AUTO_DETECT = 0x08;

// The proxy state WinINet keeps for one connection entry: the LAN connection ("") or a
// dial-up/VPN entry by its name. Programs use the state of the entry that is active.
struct ConnectionProxy {
    std::uint32_t flags = PROXY_DIRECT;
    std::string server;
    std::string bypass;
    std::string autoconfig_url;
    std::uint32_t discovery = 0;  // auto-detection's own flags
    bool operator==(const ConnectionProxy&) const = default;
};

// The per-user Internet Settings key: ProxyEnable (DWORD), ProxyServer, ProxyOverride and
// AutoConfigURL (texts), and the proxy state of every connection entry. A value that was never
// set reads as nullopt.
class InternetSettings {
  public:
    virtual ~InternetSettings() = default;
    // Throws SettingsError when the key cannot be opened.
    virtual std::optional<std::uint32_t> read_dword(const std::string& name) = 0;
    virtual std::optional<std::string> read_string(const std::string& name) = 0;
    // Throws SettingsError when the key cannot be opened for writing or a value cannot be set.
    virtual void write_dword(const std::string& name, std::uint32_t value) = 0;
    virtual void write_string(const std::string& name, const std::string& value) = 0;
    // Removes a value; one that is not there counts as removed. Throws SettingsError.
    virtual void delete_value(const std::string& name) = 0;
    // The names of the dial-up and VPN entries, without the LAN connection; none when they
    // cannot be listed.
    virtual std::vector<std::string> connection_names() = 0;
    // The state of one entry ("" is the LAN). Writing it may rewrite the values above as well,
    // as WinINet does for the LAN. Both throw SettingsError.
    virtual ConnectionProxy read_connection(const std::string& name) = 0;
    virtual void write_connection(const std::string& name, const ConnectionProxy& state) = 0;
    // Tells running programs that the settings changed; never fails.
    virtual void notify() noexcept = 0;
};

// The real settings of this platform (registry on Windows, a JSON file stand-in elsewhere).
std::unique_ptr<InternetSettings> make_internet_settings();

// In-memory settings for tests; can be told to fail.
class MemoryInternetSettings : public InternetSettings {
  public:
    std::optional<std::uint32_t> read_dword(const std::string& name) override;
    std::optional<std::string> read_string(const std::string& name) override;
    void write_dword(const std::string& name, std::uint32_t value) override;
    void write_string(const std::string& name, const std::string& value) override;
    void delete_value(const std::string& name) override;
    std::vector<std::string> connection_names() override;
    ConnectionProxy read_connection(const std::string& name) override;
    void write_connection(const std::string& name, const ConnectionProxy& state) override;
    void notify() noexcept override;

    // Adds a dial-up/VPN entry with its state.
    void add_entry(const std::string& name, const ConnectionProxy& state);
    // Every value and entry, for comparing a whole state at once.
    struct Snapshot {
        std::map<std::string, std::uint32_t> dwords;
        std::map<std::string, std::string> strings;
        std::map<std::string, ConnectionProxy> connections;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot();
    // Becomes `state`, as another process finds the settings a killed one left.
    void load(const Snapshot& state);

    bool fail_open = false;   // reads and writes throw
    bool fail_write = false;  // writes throw
    // Like WinINet, writing the LAN entry rewrites the values: ProxyEnable and ProxyServer
    // always, ProxyOverride and AutoConfigURL when not empty (AutoConfigURL is removed if so).
    bool lan_writes_values = true;
    int notify_count = 0;
    int write_count = 0;

  private:
    std::mutex mutex_;
    std::map<std::string, std::uint32_t> dwords_;
    std::map<std::string, std::string> strings_;
    std::map<std::string, ConnectionProxy> connections_{{"", ConnectionProxy{}}};
};

}  // namespace client::platform
