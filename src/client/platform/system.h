#pragma once

#include <filesystem>

namespace client::platform {

// True when the process runs with administrator rights (effective uid 0 here).
bool is_admin() noexcept;

// The user's profile folder.
std::filesystem::path home_dir();

// This process's id.
unsigned long current_process_id() noexcept;

// The folder that holds the running executable.
std::filesystem::path executable_dir();

}  // namespace client::platform
