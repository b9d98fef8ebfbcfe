/*
 * Keeps the proxy settings as values of a registry key and brings WinINet's live LAN connection
 * into line with them. Before a value is written, the user's own values and connection state are
 * saved, unless a saved copy is already held. The writes change only the registry; notify() then
 * works out the connection state from the values, applies it and tells running programs. A caller
 * therefore writes all its values first and calls notify() after them. Once the values show that
 * the client's proxy has ended, the saved copy is dropped.
 */
#include <windows.h>
#include <wininet.h>

#include <mutex>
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

// One option list for the LAN connection (no connection name).
class OptionList {
  public:
    // list_ points into the buffer of options_, so options_ must not grow later, and a copy of the
    // object would still point into the first one's buffer.
    explicit OptionList(std::vector<INTERNET_PER_CONN_OPTIONW> options)
        : options_(std::move(options)) {
        list_.dwSize = sizeof list_;
        list_.pszConnection = nullptr;
        list_.dwOptionCount = static_cast<DWORD>(options_.size());
        list_.dwOptionError = 0;
        list_.pOptions = options_.data();
    }
    INTERNET_PER_CONN_OPTION_LISTW* get() { return &list_; }
    INTERNET_PER_CONN_OPTIONW& operator[](std::size_t i) { return options_[i]; }

  private:
    std::vector<INTERNET_PER_CONN_OPTIONW> options_;
    INTERNET_PER_CONN_OPTION_LISTW list_{};
};

INTERNET_PER_CONN_OPTIONW option(DWORD id) {
    INTERNET_PER_CONN_OPTIONW o{};
    o.dwOption = id;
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
std::wstring take_text(wchar_t* text) {
    std::wstring out = text ? text : L"";
    if (text) GlobalFree(text);
    return out;
}

class WinInetConnectionOptions : public ConnectionOptions {
  public:
    std::optional<ConnectionState> read() override {
        OptionList list({option(INTERNET_PER_CONN_FLAGS), option(INTERNET_PER_CONN_PROXY_SERVER),
                         option(INTERNET_PER_CONN_PROXY_BYPASS),
                         option(INTERNET_PER_CONN_AUTOCONFIG_URL)});
        // The query fills the options in place, so the indexes below must follow the order in
        // which the list was built.
        DWORD size = sizeof(INTERNET_PER_CONN_OPTION_LISTW);
        if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, list.get(),
                                  &size))
            return std::nullopt;
        ConnectionState state;
        state.flags = list[0].Value.dwValue;
        state.server = take_text(list[1].Value.pszValue);
        state.bypass = take_text(list[2].Value.pszValue);
        state.autoconfig_url = take_text(list[3].Value.pszValue);
        return state;
    }

    // The texts belong to state, which outlives the call, so the pointers in the list stay valid.
    void apply(const ConnectionState& state) override {
        auto flags = option(INTERNET_PER_CONN_FLAGS);
        flags.Value.dwValue = state.flags;
        OptionList list({flags, text_option(INTERNET_PER_CONN_PROXY_SERVER, state.server),
                         text_option(INTERNET_PER_CONN_PROXY_BYPASS, state.bypass),
                         text_option(INTERNET_PER_CONN_AUTOCONFIG_URL, state.autoconfig_url)});
        InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, list.get(),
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
        // Must come before the value is set, or the saved copy would hold the client's value as
        // the user's.
        save_connection();
        Key key;
        open_for_writing(key_path_, key);
        const DWORD data = value;
        const LSTATUS status = RegSetValueExW(key.get(), to_wide(name).c_str(), 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&data), sizeof data);
        if (status != ERROR_SUCCESS) fail(status);
    }

    void write_string(const std::string& name, const std::string& value) override {
        save_connection();
        Key key;
        open_for_writing(key_path_, key);
        const std::wstring data = to_wide(value);
        // The length is in bytes and includes the terminator: "abc" takes 4 characters, 8 bytes.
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

    void notify() noexcept override {
        // WinINet's live state and its connection settings follow the values too, so that both
        // agree; best effort, like the notices after it.
        try {
            // Reading the values can throw, and an exception leaving a noexcept function would end
            // the program.
            apply_connection();
        } catch (...) {
        }
        // Programs that miss the notices read the key on their next start. Wine fails the
        // refresh, which is fine.
        InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
        InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    }

  private:
    // Absent values become 0 or empty, so absent and empty count as equal when compared. It does
    // not take mutex_, which its callers already hold.
    ProxyValues values() {
        ProxyValues v;
        v.enable = read_dword("ProxyEnable").value_or(0);
        v.server = to_wide(read_string("ProxyServer").value_or(""));
        v.bypass = to_wide(read_string("ProxyOverride").value_or(""));
        return v;
    }

    // The user's own state, once, before the first value is written.
    void save_connection() {
        if (!live_) return;
        std::lock_guard lock(mutex_);
        // A later write must not replace the copy, since the registry may by then hold the
        // client's values.
        if (saved_) return;
        try {
            // If either read fails, saved_ stays empty and the next write tries again.
            if (auto state = live_->read()) saved_ = SavedConnection{values(), *state};
        } catch (const SettingsError&) {
            // The write that follows reports the key that cannot be opened.
        }
    }

    void apply_connection() {
        if (!live_) return;
        // Held from reading the values to dropping the copy, so that a write on another thread
        // cannot save or test saved_ in between.
        std::lock_guard lock(mutex_);
        const auto now = values();
        const auto current = live_->read().value_or(ConnectionState{});
        live_->apply(next_connection_state(now, saved_, current));
        // Comes after the apply, which needs the saved state to bring back the user's flags. With
        // the copy gone, the next write saves a new one.
        if (saved_ && ends_own_proxy(now, *saved_)) saved_.reset();
    }

    const std::wstring key_path_;
    const std::unique_ptr<ConnectionOptions> live_;
    // Guards saved_; the registry writes themselves run outside it.
    std::mutex mutex_;
    std::optional<SavedConnection> saved_;
};

}  // namespace

// With saved values of 1, "a:1" and no bypass, 1 with "b:2" is still the client's proxy. 0 with
// "b:2" ends it, and so does 1 with "a:1", the user's own proxy put back.
bool ends_own_proxy(const ProxyValues& now, const SavedConnection& saved) {
    return now.enable == 0 || now == saved.values;
}

// Example: the user has direct and auto-detect, flags 1 + 8 = 9, and no proxy. Switching the
// client's proxy on gives 1 + 2 = 3; setting enable back to 0 starts from the saved 9, clears the
// proxy bit and gives 9 again.
ConnectionState next_connection_state(const ProxyValues& now,
                                      const std::optional<SavedConnection>& saved,
                                      const ConnectionState& current) {
    // The saved state comes first because current may already show the client's own flags, in
    // which the user's auto-detection is lost.
    ConnectionState next = saved ? saved->state : current;
    next.server = now.server;
    next.bypass = now.bypass;
    if (saved && !ends_own_proxy(now, *saved)) {
        // Only the flags drop the PAC address; its text stays in next.
        next.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
        return next;
    }
    // The proxy bit follows enable and direct is always set, while the auto-detect and PAC bits
    // pass through unchanged.
    next.flags = (next.flags & ~static_cast<DWORD>(PROXY_TYPE_PROXY)) | PROXY_TYPE_DIRECT |
                 (now.enable ? PROXY_TYPE_PROXY : 0);
    return next;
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
