#include "client/guard/modes.h"

#include <charconv>

namespace client::guard {
namespace {

std::optional<unsigned long> pid_of(const std::string& text) {
    unsigned long value = 0;
    const auto end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
    return value;
}

}  // namespace

Invocation parse_invocation(const std::vector<std::string>& args) {
    Invocation out;
    if (args.empty()) return out;
    const std::string& first = args.front();
    out.rest.assign(args.begin() + 1, args.end());
    if (first == GUARD_FLAG) {
        const auto pid = out.rest.empty() ? std::nullopt : pid_of(out.rest.front());
        if (!pid) return {};
        out.mode = Mode::guard;
        out.client_pid = *pid;
    } else if (first == RESTORE_PROXY_FLAG) {
        out.mode = Mode::restore_proxy;
    } else if (first == EXPORT_DIAGNOSTICS_FLAG) {
        out.mode = Mode::export_diagnostics;
    } else {
        return {};
    }
    return out;
}

std::vector<std::string> guard_arguments(unsigned long client_pid) {
    return {GUARD_FLAG, std::to_string(client_pid)};
}

// Always quoted: RunOnce splits at the first blank of an unquoted program.
std::string restore_command_line(const std::string& exe) {
    return "\"" + exe + "\" " + RESTORE_PROXY_FLAG;
}

}  // namespace client::guard
