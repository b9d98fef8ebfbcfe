/*
 * Finds the desktop and downloads folders through environment variables or the home folder, and
 * describes the system through uname. A folder is returned only if it exists at the time of the
 * call.
 */
#include <sys/utsname.h>

#include <cstdlib>
#include <system_error>

#include "client/platform/system.h"
#include "client/platform/user_folders.h"

namespace client::platform {
namespace {

std::optional<std::filesystem::path> existing(const std::filesystem::path& dir) {
    std::error_code ec;
    // With the error code, a folder that cannot be examined reads as none instead of throwing.
    if (std::filesystem::is_directory(dir, ec)) return dir;
    return std::nullopt;
}

}  // namespace

// The XDG names where set, else the English defaults.
std::optional<std::filesystem::path> desktop_dir() {
    // A variable naming a missing folder gives none; the default is not tried.
    if (const char* dir = std::getenv("XDG_DESKTOP_DIR"); dir && *dir) return existing(dir);
    return existing(home_dir() / "Desktop");
}

std::optional<std::filesystem::path> downloads_dir() {
    if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir && *dir) return existing(dir);
    return existing(home_dir() / "Downloads");
}

std::string os_version_text() {
    utsname name{};
    if (::uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

}  // namespace client::platform
