#include <shlobj.h>
#include <windows.h>

#include <stdexcept>
#include <string>

#include "client/platform/system.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {

unsigned long current_process_id() noexcept { return GetCurrentProcessId(); }

bool is_admin() noexcept {
    // IsUserAnAdmin answers FALSE when it cannot tell, which counts as not elevated.
    return IsUserAnAdmin() != FALSE;
}

std::filesystem::path home_dir() {
    wchar_t* folder = nullptr;
    const HRESULT result =
        SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder);
    std::wstring path;
    if (SUCCEEDED(result) && folder) path = folder;
    CoTaskMemFree(folder);  // also owed on failure
    if (path.empty()) {
        throw std::runtime_error("cannot find the user profile folder: " +
                                 system_error_text(static_cast<unsigned long>(result)));
    }
    return std::filesystem::path(path);
}

std::filesystem::path executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            throw std::runtime_error("GetModuleFileNameW: " + system_error_text(GetLastError()));
        }
        // A full buffer means the name was cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        if (buffer.size() >= 32768) throw std::runtime_error("GetModuleFileNameW: name too long");
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace client::platform
