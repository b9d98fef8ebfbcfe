#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace client {

// The folder that holds the executable.
std::filesystem::path app_root();

// resources/app_icon.ico, then _internal/resources/app_icon.ico, under app_root(); none if neither
// is a file.
std::optional<std::filesystem::path> app_icon_path();

// The per-user data folder ~/.tarnvale (not created here).
std::filesystem::path data_dir();

// Where an installed WireGuard for Windows may sit, in the order they are tried: the folder
// its registration names, then WireGuard under the 64-bit and the 32-bit Program Files.
std::vector<std::filesystem::path> installed_wireguard_dirs();

// Where WireGuard for Windows may sit, in the order they are tried: beside the executable,
// in a bundled _internal folder, then the installed ones.
std::vector<std::filesystem::path> wireguard_candidates(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& installed);

// The first candidate holding wireguard.exe, else the first candidate all the same.
std::filesystem::path wireguard_dir();
std::filesystem::path wireguard_dir(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& installed,
    const std::function<bool(const std::filesystem::path&)>& is_file);

namespace testing {
// Tests only: data_dir() gives path instead; an empty path restores the real folder.
void set_data_dir_override(const std::filesystem::path& path);
}  // namespace testing

}  // namespace client
