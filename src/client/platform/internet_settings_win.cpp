#include <windows.h>
#include <wininet.h>

#include <vector>

#include "client/platform/internet_settings.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

constexpr const wchar_t* KEY_PATH =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class Key {
  public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The callers show the system's own text.
[[noreturn]] void fail(LSTATUS status) {
    throw SettingsError(system_error_text(static_cast<unsigned long>(status)));
}

void open_for_reading(Key& key) {
    const LSTATUS status =
        RegOpenKeyExW(HKEY_CURRENT_USER, KEY_PATH, 0, KEY_QUERY_VALUE, key.out());
    if (status != ERROR_SUCCESS) fail(status);
}

void open_for_writing(Key& key) {
    // The key exists on every Windows; creating it covers a bare profile.
    const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, KEY_PATH, 0, nullptr, 0,
                                           KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) fail(status);
}

class RegistryInternetSettings : public InternetSettings {
  public:
    std::optional<std::uint32_t> read_dword(const std::string& name) override {
        Key key;
        open_for_reading(key);
        DWORD type = 0;
        DWORD value = 0;
        DWORD size = sizeof value;
        const LSTATUS status = RegQueryValueExW(key.get(), to_wide(name).c_str(), nullptr, &type,
                                                reinterpret_cast<BYTE*>(&value), &size);
        // Missing, of another type or unreadable all read as "not set".
        if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) {
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::string> read_string(const std::string& name) override {
        Key key;
        open_for_reading(key);
        const std::wstring value_name = to_wide(name);
        std::vector<wchar_t> buffer(256);
        for (;;) {
            DWORD type = 0;
            DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
            const LSTATUS status = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type,
                                                    reinterpret_cast<BYTE*>(buffer.data()), &size);
            if (status == ERROR_MORE_DATA) {
                buffer.resize(size / sizeof(wchar_t) + 1);
                continue;
            }
            if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
                return std::nullopt;
            }
            // Stored data need not end with a terminator, or may hold several.
            std::wstring text(buffer.data(), size / sizeof(wchar_t));
            if (auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
            return to_utf8(text);
        }
    }

    void write_dword(const std::string& name, std::uint32_t value) override {
        Key key;
        open_for_writing(key);
        const DWORD data = value;
        const LSTATUS status = RegSetValueExW(key.get(), to_wide(name).c_str(), 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&data), sizeof data);
        if (status != ERROR_SUCCESS) fail(status);
    }

    void write_string(const std::string& name, const std::string& value) override {
        Key key;
        open_for_writing(key);
        const std::wstring data = to_wide(value);
        const LSTATUS status =
            RegSetValueExW(key.get(), to_wide(name).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) fail(status);
    }

    void notify() noexcept override {
        // Best effort: programs that miss it read the key on their next start. Wine fails
        // the refresh, which is fine.
        InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
        InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    }
};

}  // namespace

std::unique_ptr<InternetSettings> make_internet_settings() {
    return std::make_unique<RegistryInternetSettings>();
}

}  // namespace client::platform
