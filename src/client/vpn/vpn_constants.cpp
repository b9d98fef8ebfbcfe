/*
 * Appends fixed components to the system folder the caller passes, and turns a path into UTF-8
 * bytes without checking that anything exists.
 */
#include "client/vpn/vpn_constants.h"

namespace client::vpn {

std::filesystem::path sc_exe_in(const std::filesystem::path& system_dir) {
    return system_dir / "sc.exe";
}

std::filesystem::path powershell_exe_in(const std::filesystem::path& system_dir) {
    return system_dir / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

std::string to_utf8(const std::filesystem::path& path) {
    // In C++20 this is char8_t text, hence the element-wise copy into std::string.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace client::vpn
