#pragma once

#include <filesystem>
#include <string_view>

namespace client::platform {

// Replaces path's content in one step: the data goes to a temporary file in the same folder,
// readable and writable by the current user only, which then takes the target's place.
// A reader sees the old or the new content, never a mix. Creates missing parent folders.
// Throws std::filesystem::filesystem_error on failure, leaving the target as it was.
void write_file_atomic(const std::filesystem::path& path, std::string_view data);

}  // namespace client::platform
