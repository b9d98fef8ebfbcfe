#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace client::platform {

// Failure to open or write the per-user proxy settings; what() is the system's text.
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The per-user Internet Settings key: ProxyEnable (DWORD), ProxyServer and ProxyOverride (texts).
// A value that was never set reads as nullopt.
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
    void notify() noexcept override;

    bool fail_open = false;   // reads and writes throw
    bool fail_write = false;  // writes throw
    int notify_count = 0;
    int write_count = 0;

  private:
    std::mutex mutex_;
    std::map<std::string, std::uint32_t> dwords_;
    std::map<std::string, std::string> strings_;
};

}  // namespace client::platform
