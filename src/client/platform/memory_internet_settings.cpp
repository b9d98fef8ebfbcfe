/*
 * Keeps number and string settings in two in-memory maps, with flags that make it behave like a
 * store that cannot be opened or written. A single mutex is held for the whole of each call, so
 * the flag check, the map change and the counter form one step.
 */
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

void MemoryInternetSettings::notify() noexcept {
    std::lock_guard lock(mutex_);
    ++notify_count;
}

}  // namespace client::platform
