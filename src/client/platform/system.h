#pragma once

#include <filesystem>
#include <optional>

namespace client::platform {

// True when the process runs with administrator rights: elevated, not merely a member of
// Administrators under UAC (effective uid 0 here).
bool is_admin() noexcept;

// The user's profile folder.
std::filesystem::path home_dir();

// This process's id.
unsigned long current_process_id() noexcept;

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// The system folder holding sc.exe and Windows PowerShell, asked of the system so that no
// program of the same name in the search path stands in for them (a fixed stand-in here).
std::filesystem::path system_dir();

// The 64-bit and the 32-bit Program Files folders (fixed stand-ins here).
std::filesystem::path program_files_dir();
std::filesystem::path program_files_x86_dir();

// The height of the system's taskbar at 100 % scaling where it has one by default (Windows:
// 48), else 0. Windows near the bottom of the screen keep clear of it.
int default_taskbar_height() noexcept;

// The folder of wireguard.exe as an installed WireGuard for Windows registered it; none when
// there is no such registration (always none here).
std::optional<std::filesystem::path> registered_wireguard_dir();

}  // namespace client::platform
