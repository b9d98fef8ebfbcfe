#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client/platform/process_runner.h"

namespace client::vpn {

inline constexpr std::chrono::milliseconds RUNNING_QUERY_TIMEOUT{10'000};

// sc.exe of the system folder.
std::string default_sc_exe();

// <sc_exe> query <service>.
std::vector<std::string> sc_query_argv(const std::string& sc_exe);

// Whether an sc query answer says the service is installed: never when the text mentions
// "does not exist" or error 1060, else exit code 0 and a "state" line (case ignored throughout).
bool sc_says_exists(const platform::ProcessResult& result);

// Whether an sc query answer says the service runs: exit code 0 and RUNNING in standard output.
// Stopped, stopping and starting all count as not running.
bool sc_says_running(const platform::ProcessResult& result);

// Whose tunnel service an "sc qc" answer shows: none installed, this user's (its configuration
// file is `my_config`, compared as Windows compares paths) or another account's.
enum class TunnelOwner { none, mine, other };
TunnelOwner sc_says_owner(const platform::ProcessResult& qc, const std::string& my_config);

// <sc_exe> qc <service>.
std::vector<std::string> sc_qc_argv(const std::string& sc_exe);

// Throws platform::ProcessError when sc cannot be started; waits as long as sc takes.
bool tunnel_service_exists(platform::ProcessRunner& runner,
                           const std::string& sc_exe = default_sc_exe());

// Throws platform::ProcessTimeout after the time-out, platform::ProcessError when sc cannot start.
bool tunnel_service_running(platform::ProcessRunner& runner,
                            std::chrono::milliseconds timeout = RUNNING_QUERY_TIMEOUT,
                            const std::string& sc_exe = default_sc_exe());

// tunnel_service_running, with a time-out or a failure to start sc read as not running.
bool is_tunnel_running(platform::ProcessRunner& runner,
                       std::chrono::milliseconds timeout = RUNNING_QUERY_TIMEOUT,
                       const std::string& sc_exe = default_sc_exe());

}  // namespace client::vpn
