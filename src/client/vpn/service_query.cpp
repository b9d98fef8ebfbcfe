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

std::string trimmed(std::string text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

// Windows paths: either slash, any case.
std::string path_key(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return lower(std::move(path));
}

}  // namespace

TunnelOwner sc_says_owner(const platform::ProcessResult& qc, const std::string& my_config) {
    const auto text = lower(qc.out + "\n" + qc.err);
    if (text.find("1060") != std::string::npos || text.find("does not exist") != std::string::npos)
        return TunnelOwner::none;
    // BINARY_PATH_NAME : "...\wireguard.exe" /tunnelservice "C:\Users\...\Tarnvale.conf"
    const std::string flag = "/tunnelservice";
    const auto line_start = text.find("binary_path_name");
    const auto at = text.find(flag, line_start == std::string::npos ? 0 : line_start);
    // An answer we cannot read names no owner we know of: keep the earlier behaviour and
    // treat the tunnel of our own name as ours.
    if (qc.exit_code != 0 || line_start == std::string::npos || at == std::string::npos)
        return TunnelOwner::mine;
    const auto original = qc.out + "\n" + qc.err;
    auto rest = original.substr(at + flag.size());
    rest = trimmed(rest.substr(0, rest.find_first_of("\r\n")));
    if (rest.size() >= 2 && rest.front() == '"') rest = rest.substr(1, rest.find('"', 1) - 1);
    return path_key(rest) == path_key(my_config) ? TunnelOwner::mine : TunnelOwner::other;
}

std::vector<std::string> sc_qc_argv(const std::string& sc_exe) {
    return {sc_exe, "qc", SERVICE_NAME};
}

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
