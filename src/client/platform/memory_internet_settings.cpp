#include "client/platform/internet_settings.h"

namespace client::platform {

std::optional<std::uint32_t> MemoryInternetSettings::read_dword(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (fail_open) throw SettingsError("cannot open settings");
    auto it = dwords_.find(name);
    if (it == dwords_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> MemoryInternetSettings::read_string(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (fail_open) throw SettingsError("cannot open settings");
    auto it = strings_.find(name);
    if (it == strings_.end()) return std::nullopt;
    return it->second;
}

void MemoryInternetSettings::write_dword(const std::string& name, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    // Checked before the map is touched, so a refused write leaves value and count unchanged. With
    // fail_write alone, reads still work.
    if (fail_open || fail_write) throw SettingsError("cannot write settings");
    dwords_[name] = value;
    ++write_count;
}

void MemoryInternetSettings::write_string(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (fail_open || fail_write) throw SettingsError("cannot write settings");
    strings_[name] = value;
    ++write_count;
}

void MemoryInternetSettings::delete_value(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (fail_open || fail_write) throw SettingsError("cannot write settings");
    // Writing one kind leaves the other map alone, so a name may sit in both. An absent name is no
    // error and still counts.
    dwords_.erase(name);
    strings_.erase(name);
    ++write_count;
}

std::vector<std::string> MemoryInternetSettings::connection_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, state] : connections_)
        if (!name.empty()) names.push_back(name);
    return names;
}

ConnectionProxy MemoryInternetSettings::read_connection(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (fail_open) throw SettingsError("cannot open settings");
    const auto it = connections_.find(name);
    if (it == connections_.end()) throw SettingsError("no such connection: " + name);
    return it->second;
}

void MemoryInternetSettings::write_connection(const std::string& name,
                                              const ConnectionProxy& state) {
    std::lock_guard lock(mutex_);
    if (fail_open || fail_write) throw SettingsError("cannot write settings");
    const auto it = connections_.find(name);
    if (it == connections_.end()) throw SettingsError("no such connection: " + name);
    it->second = state;
    ++write_count;
    if (!name.empty() || !lan_writes_values) return;
    dwords_["ProxyEnable"] = (state.flags & PROXY_MANUAL) ? 1 : 0;
    strings_["ProxyServer"] = state.server;
    if (!state.bypass.empty()) strings_["ProxyOverride"] = state.bypass;
    if (state.autoconfig_url.empty())
        strings_.erase("AutoConfigURL");
    else
        strings_["AutoConfigURL"] = state.autoconfig_url;
}

void MemoryInternetSettings::notify() noexcept {
    std::lock_guard lock(mutex_);
    ++notify_count;
}

void MemoryInternetSettings::add_entry(const std::string& name, const ConnectionProxy& state) {
    std::lock_guard lock(mutex_);
    connections_[name] = state;
}

MemoryInternetSettings::Snapshot MemoryInternetSettings::snapshot() {
    std::lock_guard lock(mutex_);
    return {dwords_, strings_, connections_};
}

void MemoryInternetSettings::load(const Snapshot& state) {
    std::lock_guard lock(mutex_);
    dwords_ = state.dwords;
    strings_ = state.strings;
    connections_ = state.connections;
}

}  // namespace client::platform
