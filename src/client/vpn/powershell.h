#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace client::vpn {

// Content for a PowerShell single-quoted string. PowerShell also ends such a string on the
// typographic single quotes (U+2018 to U+201B), so those are doubled along with the apostrophe:
// a folder named "it’s" must not end the string either.
std::string ps_quote(std::string_view text);

// The command text that starts args[0] with the remaining args through the UAC prompt, in
// `cwd`, hidden, waits for it and exits with its exit code: 1223 when the prompt is declined,
// 1 when the program cannot be started. The program and folder are taken literally (no
// wildcards) and the arguments reach the program as one Windows command line, each quoted
// for it. args must not be empty.
std::string elevated_command(const std::vector<std::string>& args, std::string_view cwd);

// Values for the one-prompt install-and-check script.
struct InstallScriptValues {
    std::string wireguard_exe;
    std::string wg_cli;
    std::string cwd;
    std::string config_path;
    std::string sc_exe;
    // Unix time in milliseconds by which the checks end; an elevated step started less than
    // INSTALL_LEAD_MS before it installs nothing, so a prompt answered after the caller gave up
    // brings no tunnel up.
    std::int64_t end_unix_ms = 0;
};

inline constexpr std::int64_t INSTALL_LEAD_MS = 5'000;

// Exit code of the elevated step when its prompt was answered too late (ERROR_TIMEOUT).
inline constexpr int EXIT_ANSWERED_TOO_LATE = 1460;

// The script that runs elevated: installs the tunnel, then up to 15 checks one second apart
// for a running service (three in a row) or a handshake, which wg.exe shows to an elevated
// caller only. Exits 0 when the tunnel works, the installer's code when it failed, else 1.
std::string install_script(const InstallScriptValues& values);

// Values for the one-prompt removal of the tunnel service.
struct RemovalScriptValues {
    std::string wireguard_exe;  // empty: no WireGuard to uninstall with, sc alone
    std::string cwd;
    std::string sc_exe;
};

// The script that runs elevated to remove the tunnel: the uninstall through WireGuard, then up
// to three rounds of sc stop and delete while the service is there. Exits 0 once it is gone,
// else 1.
std::string removal_script(const RemovalScriptValues& values);

// What every PowerShell text starts with: its own output in UTF-8, whatever the console's code
// page, so that the caller decodes it as UTF-8.
inline constexpr const char* UTF8_OUTPUT =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;";

// The argument vector that runs a PowerShell command text with the given powershell.exe.
std::vector<std::string> powershell_argv(std::string powershell_exe, std::string command);

// The argument vector for powershell.exe that runs `script` given as UTF-16 base64, so that no
// quoting of the command line can change it.
std::vector<std::string> encoded_powershell_argv(std::string powershell_exe,
                                                 std::string_view script);

}  // namespace client::vpn
