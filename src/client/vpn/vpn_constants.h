#pragma once

#include <filesystem>
#include <string>

namespace client::vpn {

// WireGuard for Windows names its service "WireGuardTunnel$" plus the stem of the configuration
// file, and /uninstalltunnelservice takes that stem: the three must stay one word.
inline constexpr const char* TUNNEL_NAME = "Tarnvale";
inline constexpr const char* SERVICE_NAME = "WireGuardTunnel$Tarnvale";
inline constexpr const char* CONFIG_FILE_NAME = "Tarnvale.conf";

// PowerShell's exit code when the user declines the UAC prompt (ERROR_CANCELLED).
inline constexpr int EXIT_PROMPT_DECLINED = 1223;

// The programs of the system folder the client starts, by full path: a program of the same name
// in the client's own folder or the current folder must never run in their place.
std::filesystem::path sc_exe_in(const std::filesystem::path& system_dir);
std::filesystem::path powershell_exe_in(const std::filesystem::path& system_dir);

// Paths travel to programs as UTF-8 text whatever the platform's native form.
std::string to_utf8(const std::filesystem::path& path);

}  // namespace client::vpn
