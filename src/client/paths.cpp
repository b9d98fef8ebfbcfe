/*
 * Works out where the program finds its own files, its per-user data and WireGuard. Paths are
 * computed anew on each call from what the platform layer reports; the one piece of shared state
 * is the data directory override, guarded by a mutex. The WireGuard lookup builds an ordered list
 * of folders and takes the first that holds the executable.
 */
#include "client/paths.h"

#include <mutex>
#include <system_error>

#include "client/platform/system.h"

namespace client {

std::filesystem::path app_root() { return platform::executable_dir(); }

std::optional<std::filesystem::path> app_icon_path() {
    const auto root = app_root();
    for (const auto& candidate :
         {root / "resources" / "app_icon.ico", root / "_internal" / "resources" / "app_icon.ico"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

namespace {
std::mutex data_dir_mutex;
std::filesystem::path data_dir_override;
}  // namespace

std::filesystem::path data_dir() {
    {
        std::lock_guard lock(data_dir_mutex);
        if (!data_dir_override.empty()) return data_dir_override;
    }
    return platform::home_dir() / ".tarnvale";
}

void testing::set_data_dir_override(const std::filesystem::path& path) {
    std::lock_guard lock(data_dir_mutex);
    // An empty path lifts the override, since data_dir() treats empty as not set.
    data_dir_override = path;
}

std::vector<std::filesystem::path> installed_wireguard_dirs() {
    std::vector<std::filesystem::path> dirs;
    // The registered folder comes first, so it wins over the default locations. It may equal one
    // of them; the repeat only costs a second look.
    if (auto registered = platform::registered_wireguard_dir()) dirs.push_back(*registered);
    dirs.push_back(platform::program_files_dir() / "WireGuard");
    dirs.push_back(platform::program_files_x86_dir() / "WireGuard");
    return dirs;
}

std::vector<std::filesystem::path> wireguard_candidates(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& installed) {
    // The program's own copies stand before the installed ones and are therefore preferred.
    std::vector<std::filesystem::path> dirs{root / "wireguard", root / "_internal" / "wireguard"};
    dirs.insert(dirs.end(), installed.begin(), installed.end());
    return dirs;
}

std::filesystem::path wireguard_dir() {
    return wireguard_dir(app_root(), installed_wireguard_dirs(),
                         [](const std::filesystem::path& p) {
                             std::error_code ec;
                             return std::filesystem::is_regular_file(p, ec);
                         });
}

std::filesystem::path wireguard_dir(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& installed,
    const std::function<bool(const std::filesystem::path&)>& is_file) {
    const auto candidates = wireguard_candidates(root, installed);
    for (const auto& dir : candidates)
        if (is_file(dir / "wireguard.exe")) return dir;
    // With no match the result is root / "wireguard", which may not exist, so a returned path does
    // not prove that WireGuard is there. front() is valid because the list starts with two fixed
    // entries.
    return candidates.front();
}

}  // namespace client
