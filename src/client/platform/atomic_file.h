#pragma once

#include <filesystem>
#include <string_view>

namespace client::platform {

// Who may open the file written.
enum class FileAccess {
    owner_only,  // the current user alone
    // On Windows the rights the folder hands down (in the profile: the user, SYSTEM and
    // Administrators), for a file that a service or an elevated administrator of another account
    // must read. Elsewhere the same as owner_only: a home folder is often readable by all.
    inherited,
};

// Replaces path's content in one step: the data goes to a temporary file in the same folder,
// with the given access, which then takes the target's place. A reader sees the old or the new
// content, never a mix. Creates missing parent folders.
// Throws std::filesystem::filesystem_error on failure, leaving the target as it was.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       FileAccess access = FileAccess::owner_only);

}  // namespace client::platform
