#pragma once

#include <filesystem>
#include <optional>

namespace client {

// The folder that holds the executable.
std::filesystem::path app_root();

// resources/app_icon.ico, then _internal/resources/app_icon.ico, under app_root(); none if neither
// is a file.
std::optional<std::filesystem::path> app_icon_path();

// The per-user data folder ~/.tarnvale (not created here).
std::filesystem::path data_dir();

}  // namespace client
