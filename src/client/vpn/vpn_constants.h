#pragma once

#include <filesystem>
#include <string>

namespace client::vpn {

// WireGuard for Windows names its service "WireGuardTunnel$" plus the stem of the configuration
// file, and /uninstalltunnelservice takes that stem: the three must stay one word.
inline constexpr const char* TUNNEL_NAME = "Tarnvale";
inline constexpr const char* SERVICE_NAME = "WireGuardTunnel$Tarnvale";
inline constexpr const char* CONFIG_FILE_NAME = "Tarnvale.conf";

// Stop and delete go to this exact program; the existence and state queries use "sc" from the
// search path.
inline constexpr const char* SC_EXE = "C:\\Windows\\System32\\sc.exe";

// Working folder of an elevated sc when the WireGuard folder is not known yet.
inline constexpr const char* FALLBACK_CWD = "C:\\";

// PowerShell's exit code when the user declines the UAC prompt (ERROR_CANCELLED).
inline constexpr int EXIT_PROMPT_DECLINED = 1223;

// Paths travel to programs as UTF-8 text whatever the platform's native form.
std::string to_utf8(const std::filesystem::path& path);

}  // namespace client::vpn
