#include <windows.h>
#include <wininet.h>
// after windows.h, which it builds on
#include <ras.h>

#include <utility>
#include <vector>

#include "client/platform/internet_settings.h"
#include "client/platform/internet_settings_win.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

constexpr const wchar_t* KEY_PATH =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Owns one registry handle and closes it on leaving the scope, also when fail() throws. Copying is
// off because two owners would close the same handle twice.
class Key {
  public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    // For a Key that holds nothing yet: a handle already there would be overwritten without being
    // closed.
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The callers show the system's own text.
[[noreturn]] void fail(LSTATUS status) {
    throw SettingsError(system_error_text(static_cast<unsigned long>(status)));
}

// A missing key throws here, while a missing value in an existing key merely reads as not set.
void open_for_reading(const std::wstring& path, Key& key) {
    const LSTATUS status =
        RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, key.out());
    if (status != ERROR_SUCCESS) fail(status);
}

void open_for_writing(const std::wstring& path, Key& key) {
    // The key exists on every Windows; creating it covers a bare profile.
    const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                           KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) fail(status);
}

// One option list for one connection entry ("" is the LAN, named by no name at all).
class OptionList {
  public:
    OptionList(const std::wstring& connection, std::vector<INTERNET_PER_CONN_OPTIONW> options)
        : connection_(connection), options_(std::move(options)) {
        list_.dwSize = sizeof list_;
        list_.pszConnection = connection_.empty() ? nullptr : connection_.data();
        list_.dwOptionCount = static_cast<DWORD>(options_.size());
        list_.dwOptionError = 0;
        list_.pOptions = options_.data();
    }
    INTERNET_PER_CONN_OPTION_LISTW* get() { return &list_; }
    INTERNET_PER_CONN_OPTIONW& operator[](std::size_t i) { return options_[i]; }

  private:
    std::wstring connection_;
    std::vector<INTERNET_PER_CONN_OPTIONW> options_;
    INTERNET_PER_CONN_OPTION_LISTW list_{};
};

INTERNET_PER_CONN_OPTIONW option(DWORD id) {
    INTERNET_PER_CONN_OPTIONW o{};
    o.dwOption = id;
    return o;
}

INTERNET_PER_CONN_OPTIONW dword_option(DWORD id, DWORD value) {
    auto o = option(id);
    o.Value.dwValue = value;
    return o;
}

// Only the pointer is stored, so text must outlive the option list. The cast is there because the
// field is not const.
INTERNET_PER_CONN_OPTIONW text_option(DWORD id, const std::wstring& text) {
    auto o = option(id);
    o.Value.pszValue = const_cast<wchar_t*>(text.c_str());
    return o;
}

// WinINet hands texts out in GlobalAlloc'ed memory.
std::string take_text(wchar_t* text) {
    std::string out = text ? to_utf8(text) : "";
    if (text) GlobalFree(text);
    return out;
}

[[noreturn]] void fail_last(const char* what, const std::string& name) {
    const DWORD error = GetLastError();
    throw SettingsError(std::string(what) + (name.empty() ? "" : " " + name) + ": " +
                        system_error_text(error));
}

std::optional<DWORD> query_dword(const std::string& name, DWORD id) {
    OptionList one(to_wide(name), {option(id)});
    DWORD size = sizeof(INTERNET_PER_CONN_OPTION_LISTW);
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, one.get(), &size))
        return std::nullopt;
    return one[0].Value.dwValue;
}

// RasEnumEntriesW's "buffer too small" (raserror.h is not needed for one number).
constexpr DWORD RAS_BUFFER_TOO_SMALL = 603;

class WinInetConnectionOptions : public ConnectionOptions {
  public:
    std::vector<std::string> names() override {
        std::vector<RASENTRYNAMEW> entries(1);
        entries[0].dwSize = sizeof(RASENTRYNAMEW);
        DWORD bytes = sizeof(RASENTRYNAMEW);
        DWORD count = 0;
        DWORD status = RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
        if (status == RAS_BUFFER_TOO_SMALL) {
            entries.resize(bytes / sizeof(RASENTRYNAMEW) + 1);
            for (auto& e : entries) e.dwSize = sizeof(RASENTRYNAMEW);
            bytes = static_cast<DWORD>(entries.size() * sizeof(RASENTRYNAMEW));
            status = RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
        }
        std::vector<std::string> out;
        // No phone book (or no RAS at all) means no entries besides the LAN.
        if (status != ERROR_SUCCESS) return out;
        for (DWORD i = 0; i < count && i < entries.size(); ++i)
            if (entries[i].szEntryName[0]) out.push_back(to_utf8(entries[i].szEntryName));
        return out;
    }

    ConnectionProxy read(const std::string& name) override {
        OptionList list(
            to_wide(name),
            {option(INTERNET_PER_CONN_FLAGS), option(INTERNET_PER_CONN_PROXY_SERVER),
             option(INTERNET_PER_CONN_PROXY_BYPASS), option(INTERNET_PER_CONN_AUTOCONFIG_URL)});
        DWORD size = sizeof(INTERNET_PER_CONN_OPTION_LISTW);
        if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, list.get(),
                                  &size))
            fail_last("无法读取连接代理设置", name);
        ConnectionProxy state;
        state.flags = list[0].Value.dwValue;
        state.server = take_text(list[1].Value.pszValue);
        state.bypass = take_text(list[2].Value.pszValue);
        state.autoconfig_url = take_text(list[3].Value.pszValue);
        // Since Windows 7 the flags the settings dialog shows (auto-detection included) come
        // from their own option; a WinINet without it answers nothing usable.
        if (const auto ui = query_dword(name, INTERNET_PER_CONN_FLAGS_UI);
            ui && (*ui & PROXY_TYPE_DIRECT))
            state.flags = *ui;
        state.discovery = query_dword(name, INTERNET_PER_CONN_AUTODISCOVERY_FLAGS).value_or(0);
        return state;
    }

    void apply(const std::string& name, const ConnectionProxy& state) override {
        const std::wstring server = to_wide(state.server), bypass = to_wide(state.bypass),
                           pac = to_wide(state.autoconfig_url);
        OptionList list(to_wide(name), {dword_option(INTERNET_PER_CONN_FLAGS, state.flags),
                                        text_option(INTERNET_PER_CONN_PROXY_SERVER, server),
                                        text_option(INTERNET_PER_CONN_PROXY_BYPASS, bypass),
                                        text_option(INTERNET_PER_CONN_AUTOCONFIG_URL, pac)});
        if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, list.get(),
                                sizeof(INTERNET_PER_CONN_OPTION_LISTW)))
            fail_last("无法设置连接代理", name);
        // Flags are read through the dialog's option but set through the plain one, as WinINet
        // wants. Auto-detection's own flags on their own: a WinINet that does not know them
        // still takes the rest.
        OptionList discovery(
            to_wide(name), {dword_option(INTERNET_PER_CONN_AUTODISCOVERY_FLAGS, state.discovery)});
        InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, discovery.get(),
                           sizeof(INTERNET_PER_CONN_OPTION_LISTW));
    }
};

class RegistryInternetSettings : public InternetSettings {
  public:
    RegistryInternetSettings(std::wstring key_path, std::unique_ptr<ConnectionOptions> live)
        : key_path_(std::move(key_path)), live_(std::move(live)) {}

    std::optional<std::uint32_t> read_dword(const std::string& name) override {
        Key key;
        open_for_reading(key_path_, key);
        DWORD type = 0;
        DWORD value = 0;
        // Holds the room on the way in and the stored length on the way out; a value longer than
        // four bytes fails the query.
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
        open_for_reading(key_path_, key);
        const std::wstring value_name = to_wide(name);
        std::vector<wchar_t> buffer(256);
        for (;;) {
            DWORD type = 0;
            DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
            const LSTATUS status = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type,
                                                    reinterpret_cast<BYTE*>(buffer.data()), &size);
            if (status == ERROR_MORE_DATA) {
                // size now holds the bytes needed: 600 bytes give a buffer of 301 characters. The
                // query is then repeated, and may loop again if the value has grown meanwhile.
                buffer.resize(size / sizeof(wchar_t) + 1);
                continue;
            }
            // A REG_EXPAND_SZ text is returned as stored, with its variables not expanded.
            if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
                return std::nullopt;
            }
            // Stored data need not end with a terminator, or may hold several.
            std::wstring text(buffer.data(), size / sizeof(wchar_t));
            // The length counts a stored terminator: "a:1" comes back as 8 bytes, 4 characters,
            // and is cut to 3.
            if (auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
            return to_utf8(text);
        }
    }

    void write_dword(const std::string& name, std::uint32_t value) override {
        Key key;
        open_for_writing(key_path_, key);
        const DWORD data = value;
        const LSTATUS status = RegSetValueExW(key.get(), to_wide(name).c_str(), 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&data), sizeof data);
        if (status != ERROR_SUCCESS) fail(status);
    }

    void write_string(const std::string& name, const std::string& value) override {
        Key key;
        open_for_writing(key_path_, key);
        const std::wstring data = to_wide(value);
        const LSTATUS status =
            RegSetValueExW(key.get(), to_wide(name).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) fail(status);
    }

    // Opens the key without creating it, unlike the writes, so a removal does not leave a new
    // empty key behind.
    void delete_value(const std::string& name) override {
        Key key;
        const LSTATUS opened =
            RegOpenKeyExW(HKEY_CURRENT_USER, key_path_.c_str(), 0, KEY_SET_VALUE, key.out());
        // No key, no value: nothing is left to remove.
        if (opened == ERROR_FILE_NOT_FOUND) return;
        if (opened != ERROR_SUCCESS) fail(opened);
        const LSTATUS status = RegDeleteValueW(key.get(), to_wide(name).c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail(status);
    }

    std::vector<std::string> connection_names() override {
        return live_ ? live_->names() : std::vector<std::string>{};
    }

    ConnectionProxy read_connection(const std::string& name) override {
        if (live_) return live_->read(name);
        if (!name.empty()) throw SettingsError("no such connection: " + name);
        return {};
    }

    void write_connection(const std::string& name, const ConnectionProxy& state) override {
        if (live_) live_->apply(name, state);
    }

    void notify() noexcept override { send_proxy_notices(); }

  private:
    const std::wstring key_path_;
    const std::unique_ptr<ConnectionOptions> live_;
};

}  // namespace

void send_proxy_notices() noexcept {
    // Programs that miss the notices read the settings at their next start. Wine fails the
    // refresh, which is fine.
    InternetSetOptionW(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

std::unique_ptr<ConnectionOptions> wininet_connection_options() {
    return std::make_unique<WinInetConnectionOptions>();
}

// live may be null: nothing is then saved or applied, and notify() only sends its two notices.
std::unique_ptr<InternetSettings> make_registry_internet_settings(
    std::wstring key_path, std::unique_ptr<ConnectionOptions> live) {
    return std::make_unique<RegistryInternetSettings>(std::move(key_path), std::move(live));
}

std::unique_ptr<InternetSettings> make_internet_settings() {
    return make_registry_internet_settings(KEY_PATH, wininet_connection_options());
}

}  // namespace client::platform
