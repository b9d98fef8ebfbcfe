#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client::vpn {

// Content for a PowerShell single-quoted string. PowerShell also ends such a string on the
// typographic single quotes (U+2018 to U+201B), so those are doubled along with the apostrophe:
// a folder named "it’s" must not end the string either.
std::string ps_quote(std::string_view text);

// The command text that runs args[0] with the remaining args elevated (UAC prompt), waits for it
// and exits with its exit code. args must not be empty.
std::string elevated_command(const std::vector<std::string>& args, std::string_view cwd);

// Values for the one-prompt install-and-check script; every one is quoted by the script builder.
struct InstallScriptValues {
    std::string wireguard_exe;
    std::string wg_cli;
    std::string cwd;
    std::string config_path;
};

// One-line script: install the tunnel elevated, then up to 15 checks one second apart for a
// running service (three in a row) or a handshake.
std::string install_script(const InstallScriptValues& values);

// The argument vector that runs a PowerShell command text.
std::vector<std::string> powershell_argv(std::string command);

}  // namespace client::vpn
