/*
 * Looks up the desktop and downloads folders as known folders, so a folder the user has moved is
 * still found, and builds the version text from RtlGetVersion. A failed folder lookup gives none,
 * a failed version query a fixed text.
 */
#include <shlobj.h>
#include <windows.h>

#include <system_error>

#include "client/platform/user_folders.h"

namespace client::platform {
namespace {

std::optional<std::filesystem::path> known_existing(REFKNOWNFOLDERID id) {
    wchar_t* folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
    std::wstring path;
    if (SUCCEEDED(result) && folder) path = folder;
    CoTaskMemFree(folder);  // also owed on failure
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_directory(path, ec)) return std::nullopt;
    return std::filesystem::path(path);
}

// RtlGetVersion tells the truth where GetVersionEx answers what the manifest allows.
struct VersionInfo {
    // RtlGetVersion writes through this layout, so the order and types of the fields must stay as
    // they are.
    ULONG size;
    ULONG major, minor, build, platform;
    WCHAR service_pack[128];
};
using RtlGetVersionFn = LONG(WINAPI*)(VersionInfo*);

}  // namespace

std::optional<std::filesystem::path> desktop_dir() { return known_existing(FOLDERID_Desktop); }

std::optional<std::filesystem::path> downloads_dir() { return known_existing(FOLDERID_Downloads); }

std::string os_version_text() {
    // ntdll is already loaded in a Win32 process; this takes no reference, so nothing is released.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                           : nullptr;
    VersionInfo info{};
    // The call reads the size to learn which structure it was given, so it is set first.
    info.size = sizeof info;
    if (!get || get(&info) != 0) return "Windows (version unknown)";
    return "Windows " + std::to_string(info.major) + "." + std::to_string(info.minor) + "." +
           std::to_string(info.build);
}

}  // namespace client::platform
