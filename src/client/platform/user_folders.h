#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace client::platform {

// The user's desktop folder, when the system names one that exists.
std::optional<std::filesystem::path> desktop_dir();

// The user's downloads folder, when the system names one that exists.
std::optional<std::filesystem::path> downloads_dir();

// The operating system's name, version and build, as support reads it ("Windows 10.0.22631").
std::string os_version_text();

}  // namespace client::platform
