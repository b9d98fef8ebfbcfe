/*
 * Asks sc.exe about the tunnel service and reads the state from its text and exit code. The
 * functions that run sc hand the result to the sc_says functions, which start nothing and so can
 * judge any stored result. Existence and running are separate questions: a stopped service exists
 * but does not run.
 */
#include "client/vpn/service_query.h"

#include <algorithm>
#include <cctype>

#include "client/platform/system.h"
#include "client/vpn/vpn_constants.h"

namespace client::vpn {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

std::string default_sc_exe() { return to_utf8(sc_exe_in(platform::system_dir())); }

std::vector<std::string> sc_query_argv(const std::string& sc_exe) {
    return {sc_exe, "query", SERVICE_NAME};
}

bool sc_says_exists(const platform::ProcessResult& result) {
    // Both streams are searched, and the newline keeps the end of one from joining the start of
    // the other into a false match.
    const auto text = lower(result.out + "\n" + result.err);
    if (text.find("does not exist") != std::string::npos) return false;
    // The refusals are tested before the exit code, so a text with 1060 means absent even with
    // code 0.
    if (text.find("1060") != std::string::npos) return false;
    return result.exit_code == 0 && text.find("state") != std::string::npos;
}

bool sc_says_running(const platform::ProcessResult& result) {
    // A line with STOP_PENDING or START_PENDING does not contain RUNNING.
    return result.exit_code == 0 && upper(result.out).find("RUNNING") != std::string::npos;
}

bool tunnel_service_exists(platform::ProcessRunner& runner, const std::string& sc_exe) {
    return sc_says_exists(runner.run(sc_query_argv(sc_exe)));
}

bool tunnel_service_running(platform::ProcessRunner& runner, std::chrono::milliseconds timeout,
                            const std::string& sc_exe) {
    return sc_says_running(runner.run(sc_query_argv(sc_exe), {.cwd = {}, .timeout = timeout}));
}

bool is_tunnel_running(platform::ProcessRunner& runner, std::chrono::milliseconds timeout,
                       const std::string& sc_exe) {
    try {
        return tunnel_service_running(runner, timeout, sc_exe);
    } catch (const std::exception&) {
        // Asked on the UI thread: a time-out or an sc that cannot start reads as not running.
        return false;
    }
}

}  // namespace client::vpn
