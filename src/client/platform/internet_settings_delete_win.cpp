/*
 * Gives the pure virtual delete_value a body, which removes the value from the current user's
 * Internet Settings key; only a call qualified with the class name reaches such a body.
 */
#include <windows.h>

#include "client/platform/internet_settings.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {

void InternetSettings::delete_value(const std::string& name) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
        KEY_SET_VALUE, &key);
    // No key, no value: nothing is left to remove.
    if (status == ERROR_FILE_NOT_FOUND) return;
    if (status != ERROR_SUCCESS) throw SettingsError(system_error_text(status));
    status = RegDeleteValueW(key, to_wide(name).c_str());
    // Closed before the status is judged, so the throw below leaks no handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        throw SettingsError(system_error_text(status));
}

}  // namespace client::platform
