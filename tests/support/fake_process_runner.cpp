#include "support/fake_process_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace test_support {
namespace {

using client::platform::ProcessResult;

constexpr const char* SERVICE = "WireGuardTunnel$Tarnvale";

std::string join(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

// Length of the single quote at text[i]: the apostrophe or U+2018..U+201B, which PowerShell
// also takes as single quotes; 0 for anything else.
std::size_t quote_length(std::string_view text, std::size_t i) {
    if (text[i] == '\'') return 1;
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B)
        return 3;
    return 0;
}

std::string sc_answer(ServiceState state) {
    const char* name = state == ServiceState::running ? "4  RUNNING" : "1  STOPPED";
    return std::string("\r\nSERVICE_NAME: ") + SERVICE +
           "\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
           "        STATE              : " +
           name + "\r\n        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
}

ProcessResult absent_answer() {
    return {1060,
            "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service "
            "does not exist as an installed service.\r\n",
            ""};
}

}  // namespace

ProcessResult FakeProcessRunner::run(const std::vector<std::string>& argv,
                                     const client::platform::RunOptions& options) {
    std::lock_guard lock(mutex_);
    calls_.push_back({argv, options});
    if (argv.empty()) throw client::platform::ProcessError("empty command line");
    const auto name = program_name(argv[0]);
    if (unstartable_.count(name)) throw client::platform::ProcessError(argv[0] + ": not found");
    if (hanging_.count(name)) {
        if (options.timeout) throw client::platform::ProcessTimeout(argv[0] + ": timed out");
        ADD_FAILURE() << "waits forever: " << join(argv);
        throw client::platform::ProcessError(argv[0] + ": would wait forever");
    }
    return play(argv);
}

ProcessResult FakeProcessRunner::play(const std::vector<std::string>& argv) {
    const auto name = program_name(argv[0]);
    if (name == "sc") return play_sc(argv);
    if (name == "wireguard") return play_wireguard(argv);
    if (name == "wg") return play_wg(argv);
    if (name == "powershell") return play_powershell(argv);
    return {127, "", argv[0] + ": not played by the fake"};
}

ProcessResult FakeProcessRunner::play_sc(const std::vector<std::string>& argv) {
    if (argv.size() != 3 || argv[2] != SERVICE) return {1639, "", "bad sc arguments"};
    const auto& action = argv[1];
    if (action == "query") {
        auto answer = service_;
        if (!queued_.empty()) {
            answer = queued_.front();
            queued_.pop_front();
        }
        if (answer == ServiceState::absent) return absent_answer();
        return {0, sc_answer(answer), ""};
    }
    if (service_ == ServiceState::absent) return absent_answer();
    if (action == "stop") {
        if (service_ != ServiceState::running) return {1062, "[SC] ControlService FAILED 1062", ""};
        if (removable_) service_ = ServiceState::stopped;
        return {0, sc_answer(service_), ""};
    }
    if (action == "delete") {
        if (removable_) service_ = ServiceState::absent;
        return {0, "[SC] DeleteService SUCCESS\r\n", ""};
    }
    return {1639, "", "unknown sc action"};
}

ProcessResult FakeProcessRunner::play_wireguard(const std::vector<std::string>& argv) {
    if (argv.size() == 3 && argv[1] == "/installtunnelservice") {
        if (install_.exit_code == 0) service_ = install_after_;
        return {install_.exit_code, install_.out, install_.err};
    }
    if (argv.size() == 3 && argv[1] == "/uninstalltunnelservice" && argv[2] == "Tarnvale") {
        if (removable_) service_ = ServiceState::absent;
        return {0, "", ""};
    }
    return {1, "", "unknown wireguard arguments"};
}

ProcessResult FakeProcessRunner::play_wg(const std::vector<std::string>& argv) {
    if (argv.size() != 4 || argv[1] != "show" || argv[2] != "Tarnvale")
        return {1, "", "unknown wg arguments"};
    if (service_ != ServiceState::running) return {1, "", "Unable to access interface"};
    if (argv[3] == "latest-handshakes") return {0, handshakes_, ""};
    if (argv[3] == "transfer") {
        if (transfer_.empty()) return {0, "", ""};
        auto out = transfer_.front();
        if (transfer_.size() > 1) transfer_.pop_front();
        return {0, out, ""};
    }
    return {1, "", "unknown wg field"};
}

ProcessResult FakeProcessRunner::play_powershell(const std::vector<std::string>& argv) {
    if (argv.size() != 4 || argv[1] != "-NoProfile" || argv[2] != "-Command")
        return {1, "", "unknown powershell arguments"};
    const auto& text = argv[3];
    const bool elevated = text.starts_with("$p = Start-Process -FilePath '");
    const bool script = text.starts_with("$wg='");
    if (!elevated && !script) return {1, "", "unknown powershell command"};
    ++prompts_;
    if (decline_) return {1223, "", ""};
    if (script) {
        if (script_.exit_code == 0) service_ = script_after_;
        return {script_.exit_code, script_.out, script_.err};
    }
    // Program, its arguments, then the working folder.
    auto values = single_quoted_values(text);
    if (values.size() < 2) return {1, "", "malformed Start-Process"};
    values.pop_back();
    elevated_.push_back(join(values));
    // Start-Process hands back the exit code only; the program's output stays in its window.
    return {play(values).exit_code, "", ""};
}

void FakeProcessRunner::set_service(ServiceState state) {
    std::lock_guard lock(mutex_);
    service_ = state;
    queued_.clear();
}

ServiceState FakeProcessRunner::service() const {
    std::lock_guard lock(mutex_);
    return service_;
}

void FakeProcessRunner::queue_service(std::vector<ServiceState> states) {
    std::lock_guard lock(mutex_);
    queued_.assign(states.begin(), states.end());
}

void FakeProcessRunner::set_removable(bool removable) {
    std::lock_guard lock(mutex_);
    removable_ = removable;
}

void FakeProcessRunner::set_handshakes(std::string out) {
    std::lock_guard lock(mutex_);
    handshakes_ = std::move(out);
}

void FakeProcessRunner::set_transfer(std::vector<std::string> outputs) {
    std::lock_guard lock(mutex_);
    transfer_.assign(outputs.begin(), outputs.end());
}

void FakeProcessRunner::set_install(ProgramOutcome outcome, ServiceState after) {
    std::lock_guard lock(mutex_);
    install_ = std::move(outcome);
    install_after_ = after;
}

void FakeProcessRunner::set_script(ProgramOutcome outcome, ServiceState after) {
    std::lock_guard lock(mutex_);
    script_ = std::move(outcome);
    script_after_ = after;
}

void FakeProcessRunner::set_decline_prompts(bool decline) {
    std::lock_guard lock(mutex_);
    decline_ = decline;
}

void FakeProcessRunner::hang(std::string program) {
    std::lock_guard lock(mutex_);
    hanging_.insert(std::move(program));
}

void FakeProcessRunner::fail_start(std::string program) {
    std::lock_guard lock(mutex_);
    unstartable_.insert(std::move(program));
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeProcessRunner::command_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& call : calls_) lines.push_back(join(call.argv));
    return lines;
}

std::vector<std::string> FakeProcessRunner::elevated_lines() const {
    std::lock_guard lock(mutex_);
    return elevated_;
}

int FakeProcessRunner::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

int FakeProcessRunner::count(std::string_view program) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
        return !call.argv.empty() && program_name(call.argv[0]) == program;
    }));
}

std::vector<std::string> FakeProcessRunner::single_quoted_values(std::string_view text) {
    std::vector<std::string> values;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = quote_length(text, i);
        if (!open) {
            ++i;
            continue;
        }
        i += open;
        std::string value;
        bool closed = false;
        while (i < text.size()) {
            const auto q = quote_length(text, i);
            if (!q) {
                value += text[i++];
                continue;
            }
            const auto next = i + q < text.size() ? quote_length(text, i + q) : 0;
            if (!next) {
                i += q;
                closed = true;
                break;
            }
            // Two quotes in a row stand for the second one.
            value.append(text.substr(i + q, next));
            i += q + next;
        }
        if (!closed) break;
        values.push_back(std::move(value));
    }
    return values;
}

std::string FakeProcessRunner::program_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

}  // namespace test_support
