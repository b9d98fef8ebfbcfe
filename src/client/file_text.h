#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace client {

// The whole content of a regular file, or none when it is missing or cannot be read.
std::optional<std::string> read_file_text(const std::filesystem::path& path) noexcept;

}  // namespace client
