#pragma once

#include <optional>
#include <string>
#include <vector>

namespace client::guard {

// The ways the one program runs. A user starts it without arguments; the others are started by
// the client itself (the guard), by RunOnce and the uninstaller (restoring the proxy), or by a
// person collecting diagnostics.
enum class Mode { client, guard, restore_proxy, export_diagnostics };

struct Invocation {
    Mode mode = Mode::client;
    unsigned long client_pid = 0;   // guard: the client it watches
    std::vector<std::string> rest;  // the arguments after the mode's name
};

// Reads argv[1..]. Anything that is not one of the modes, or a guard without a usable pid,
// runs the client as a plain start does.
Invocation parse_invocation(const std::vector<std::string>& args);

// The arguments the client starts its guard with.
std::vector<std::string> guard_arguments(unsigned long client_pid);

// The command line RunOnce runs: the program quoted, then the restore mode.
std::string restore_command_line(const std::string& exe);

inline constexpr const char* GUARD_FLAG = "--guard";
inline constexpr const char* RESTORE_PROXY_FLAG = "--restore-proxy";
inline constexpr const char* EXPORT_DIAGNOSTICS_FLAG = "--export-diagnostics";

}  // namespace client::guard
