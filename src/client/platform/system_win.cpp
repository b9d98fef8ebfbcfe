/*
 * Asks Win32 for the process's rights, its folders and the registered WireGuard folder. The folder
 * lookups differ in how they fail: the system and Program Files folders fall back to their usual
 * paths, the profile and executable folders throw, and the WireGuard lookup gives none. Nothing is
 * cached, so a repeated call asks the system again.
 */
#include <shlobj.h>
#include <windows.h>

#include <stdexcept>
#include <string>

#include "client/platform/command_line.h"
#include "client/platform/system.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

// An empty path stands for both a failed call and a null result, so the one check at the end picks
// the fallback, which must not be null.
std::filesystem::path known_folder(REFKNOWNFOLDERID id, const wchar_t* fallback) {
    wchar_t* folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
    std::wstring path;
    if (SUCCEEDED(result) && folder) path = folder;
    CoTaskMemFree(folder);  // also owed on failure
    return std::filesystem::path(path.empty() ? std::wstring(fallback) : path);
}

}  // namespace

unsigned long current_process_id() noexcept { return GetCurrentProcessId(); }

bool is_admin() noexcept {
    // Membership of Administrators in the token in force: under UAC the group is there but
    // for deny only, which reads as not elevated, and so does any failure to ask.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    // The null token means the calling thread's own identity, the process's unless the thread
    // impersonates someone. After a failed call the output cannot be relied on, so it is set back
    // to FALSE.
    if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

std::filesystem::path home_dir() {
    wchar_t* folder = nullptr;
    const HRESULT result =
        SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder);
    std::wstring path;
    if (SUCCEEDED(result) && folder) path = folder;
    CoTaskMemFree(folder);  // also owed on failure
    // Unlike known_folder there is no fallback here: callers get an exception rather than a
    // guessed profile.
    if (path.empty()) {
        throw std::runtime_error("cannot find the user profile folder: " +
                                 system_error_text(static_cast<unsigned long>(result)));
    }
    return std::filesystem::path(path);
}

std::filesystem::path executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // The result leaves out the terminator when the name fits and equals the buffer size when
        // it does not. With 260 characters, 259 is a whole name and 260 asks for a larger buffer.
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
        // Doubling from 260 reaches 16640 and then 33280; a name that fills even that ends the
        // loop with an exception.
        if (buffer.size() >= 32768) throw std::runtime_error("GetModuleFileNameW: name too long");
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path system_dir() {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    // On success n leaves out the terminator. For a buffer that is too small it is the size
    // needed, and the buffer then holds no path to use.
    if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32");
    return std::filesystem::path(std::wstring(buffer, n));
}

int default_taskbar_height() noexcept { return 48; }

std::filesystem::path program_files_dir() {
    return known_folder(FOLDERID_ProgramFiles, L"C:\\Program Files");
}

std::filesystem::path program_files_x86_dir() {
    return known_folder(FOLDERID_ProgramFilesX86, L"C:\\Program Files (x86)");
}

std::optional<std::filesystem::path> registered_wireguard_dir() {
    // WireGuard for Windows runs its manager as a service; the service's program is the
    // installed wireguard.exe, wherever the installer was told to put it.
    const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\WireGuardManager";
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                     nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size == 0)
        return std::nullopt;
    // The size is in bytes: 100 bytes make 50 characters, plus one spare that stays zero, so the
    // text ends even if the stored value has no terminator.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                     nullptr, text.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // Cuts at the first null, so that no terminator ends up inside the command line.
    text.resize(wcsnlen(text.c_str(), text.size()));
    const std::filesystem::path program(to_wide(program_of_command_line(to_utf8(text))));
    // A bare program name or a relative path does not tell where the program is installed, so it
    // counts as no registration.
    if (!program.has_parent_path() || !program.is_absolute()) return std::nullopt;
    return program.parent_path();
}

}  // namespace client::platform
