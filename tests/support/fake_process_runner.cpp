/*
 * Plays the Windows service, WireGuard and PowerShell command lines from one in-memory model of
 * the tunnel service, so no process is started. A command line enters through run, which records
 * it and then picks a player by program name. An elevated PowerShell start is unpacked and fed
 * back into play, and the programs named inside its script go the same way, now with elevation.
 * They all change the same service state, so an install is visible to a later query. Tests prepare
 * that state through the setters and read the records back, all under one mutex.
 */
#include "support/fake_process_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "client/tunnel/codec.h"

namespace test_support {
namespace {

using client::platform::ProcessResult;

// The tunnel's own name follows the dollar sign: sc is matched against this full service name,
// while wg and the uninstall command are matched against the bare name.
constexpr const char* SERVICE = "WireGuardTunnel$Tarnvale";

// Adds no quoting, so an argument containing spaces can't be told from several arguments in the
// result. It serves the recorded lines and failure messages and is not parsed again.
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
    // These quotes take three bytes in UTF-8, E2 80 98 to E2 80 9B, so the caller must advance by
    // the returned length and not by one.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B)
        return 3;
    return 0;
}

// Knows two states, and anything but running reads as stopped. Callers answer for an absent
// service before they get here.
std::string sc_answer(ServiceState state) {
    const char* name = state == ServiceState::running ? "4  RUNNING" : "1  STOPPED";
    return std::string("\r\nSERVICE_NAME: ") + SERVICE +
           "\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
           "        STATE              : " +
           name + "\r\n        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
}

// PowerShell's -EncodedCommand text: base64 of UTF-16LE.
std::string decode_command(std::string_view base64) {
    // The loop takes two bytes per UTF-16 unit, low byte first; a single byte left at the end is
    // ignored.
    const auto bytes = client::proxy::base64_decode(base64);
    std::string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t u =
            static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        // A high surrogate takes the next unit with it: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = U+1F600. The extra step of two skips the low half.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                                      static_cast<unsigned char>(bytes[i + 3]) << 8;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        // Written out as UTF-8 in one to four bytes, so that markers and paths can be searched as
        // ordinary strings. U+00E9, for example, becomes C3 A9.
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | u >> 6);
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | u >> 12);
            out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | u >> 18);
            out += static_cast<char>(0x80 | (u >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// The program and its arguments of "Run '<program>' '<arguments>'" after `marker`.
std::vector<std::string> run_call_after(const std::string& script, std::string_view marker) {
    // Looks at the first occurrence of the marker. An empty result means the marker is missing or
    // fewer than two quoted values follow it; callers take that as an omitted optional step or as
    // a malformed script.
    const auto at = script.find(marker);
    if (at == std::string::npos) return {};
    auto values = FakeProcessRunner::single_quoted_values(
        std::string_view(script).substr(at + marker.size()));
    if (values.size() < 2) return {};
    std::vector<std::string> argv{values[0]};
    for (auto& arg : FakeProcessRunner::split_windows_arguments(values[1]))
        argv.push_back(std::move(arg));
    return argv;
}

// 1060 is the Windows error for a service that does not exist. The removal script's loop ends on
// this exit code, not on the text.
ProcessResult absent_answer() {
    return {1060,
            "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service "
            "does not exist as an installed service.\r\n",
            ""};
}

}  // namespace

// The lock is held for the whole call, and play and its helpers rely on that without locking
// themselves. The call is recorded before anything can throw, so failed starts and timeouts count
// as calls too.
ProcessResult FakeProcessRunner::run(const std::vector<std::string>& argv,
                                     const client::platform::RunOptions& options) {
    std::lock_guard lock(mutex_);
    calls_.push_back({argv, options});
    if (argv.empty()) throw client::platform::ProcessError("empty command line");
    const auto name = program_name(argv[0]);
    if (unstartable_.count(name)) throw client::platform::ProcessError(argv[0] + ": not found");
    // A hanging program costs no real time: with a timeout the exception comes at once. Without
    // one the real call would block forever, so the test is failed here.
    if (hanging_.count(name)) {
        if (options.timeout) throw client::platform::ProcessTimeout(argv[0] + ": timed out");
        ADD_FAILURE() << "waits forever: " << join(argv);
        throw client::platform::ProcessError(argv[0] + ": would wait forever");
    }
    return play(argv, elevated_process_, options);
}

// Elevation is passed along per call: a direct run gets the process's own setting, while programs
// behind a prompt get true whatever that setting is. Nested programs come straight here, so they
// skip the hanging and unstartable checks and don't appear in the recorded calls.
ProcessResult FakeProcessRunner::play(const std::vector<std::string>& argv, bool elevated,
                                      const client::platform::RunOptions& options) {
    const auto name = program_name(argv[0]);
    if (name == "sc") return play_sc(argv);
    if (name == "wireguard") return play_wireguard(argv);
    if (name == "wg") return play_wg(argv, elevated);
    if (name == "powershell") return play_powershell(argv, elevated, options);
    return {127, "", argv[0] + ": not played by the fake"};
}

ProcessResult FakeProcessRunner::play_sc(const std::vector<std::string>& argv) {
    // sc takes "start=" and its value as two separate arguments, hence five in all.
    if (argv.size() == 5 && argv[1] == "config" && argv[2] == SERVICE && argv[3] == "start=") {
        if (service_ == ServiceState::absent) return absent_answer();
        start_type_ = argv[4];
        return {0, "[SC] ChangeServiceConfig SUCCESS\r\n", ""};
    }
    if (argv.size() != 3 || argv[2] != SERVICE) return {1639, "", "bad sc arguments"};
    const auto& action = argv[1];
    if (action == "qc") {
        if (service_ == ServiceState::absent) return absent_answer();
        // A service set up by the test without an install names no configuration file.
        const std::string tunnel =
            owner_config_.empty() ? "" : " /tunnelservice \"" + owner_config_ + "\"";
        return {0,
                std::string("[SC] QueryServiceConfig SUCCESS\r\n\r\nSERVICE_NAME: ") + SERVICE +
                    "\r\n        START_TYPE         : 3   DEMAND_START\r\n"
                    "        BINARY_PATH_NAME   : \"C:\\Program Files\\WireGuard\\wireguard.exe\"" +
                    tunnel + "\r\n",
                ""};
    }
    // Queued states answer one query each and leave the real state alone. With running queued over
    // a stopped service, one query says running, the next says stopped, and a stop in between
    // still fails with 1062.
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
    // A service set as not removable accepts the stop and the delete below with exit code 0 but
    // stays as it was, so callers have to query to learn the outcome.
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

// An install with a non-zero exit code leaves the state, configuration path and start type
// untouched. A successful one moves to the state the test chose, which need not be running.
ProcessResult FakeProcessRunner::play_wireguard(const std::vector<std::string>& argv) {
    if (argv.size() == 3 && argv[1] == "/installtunnelservice") {
        if (install_.exit_code == 0) {
            service_ = install_after_;
            owner_config_ = argv[2];
            start_type_ = "auto";
        }
        return {install_.exit_code, install_.out, install_.err};
    }
    if (argv.size() == 3 && argv[1] == "/uninstalltunnelservice" && argv[2] == "Tarnvale") {
        if (removable_) service_ = ServiceState::absent;
        return {0, "", ""};
    }
    return {1, "", "unknown wireguard arguments"};
}

ProcessResult FakeProcessRunner::play_wg(const std::vector<std::string>& argv, bool elevated) {
    if (argv.size() != 4 || argv[1] != "show" || argv[2] != "Tarnvale")
        return {1, "", "unknown wg arguments"};
    // Checked before the service state, so without elevation the answer is the same whether or not
    // the tunnel runs.
    if (!elevated) return {1, "", "Unable to access interface: Access is denied."};
    if (service_ != ServiceState::running) return {1, "", "Unable to access interface"};
    if (argv[3] == "latest-handshakes") return {0, handshakes_, ""};
    if (argv[3] == "transfer") {
        // The last output is kept and repeated: with A and B set, the calls give A, B, B and so
        // on. With nothing set the output is empty but still a success.
        if (transfer_.empty()) return {0, "", ""};
        auto out = transfer_.front();
        if (transfer_.size() > 1) transfer_.pop_front();
        return {0, out, ""};
    }
    return {1, "", "unknown wg field"};
}

// Accepts two forms: an encoded script, which must already be elevated, and a plain command that
// asks for elevation to start another program. The second usually leads back here with the first
// as its program.
ProcessResult FakeProcessRunner::play_powershell(const std::vector<std::string>& argv,
                                                 bool elevated,
                                                 const client::platform::RunOptions& options) {
    if (argv.size() != 4 || argv[1] != "-NoProfile") return {1, "", "unknown powershell arguments"};
    if (argv[2] == "-EncodedCommand") {
        last_script_ = decode_command(argv[3]);
        if (!elevated) return {1, "", "the install script needs elevation"};
        return play_script(last_script_);
    }
    if (argv[2] != "-Command") return {1, "", "unknown powershell arguments"};
    std::string_view text = argv[3];
    // Every text sets its output to UTF-8 first.
    const std::string_view utf8 = "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;";
    if (!text.starts_with(utf8)) return {1, "", "output not set to UTF-8"};
    text.remove_prefix(utf8.size());
    if (!text.starts_with("$s=New-Object System.Diagnostics.ProcessStartInfo;$s.FileName='"))
        return {1, "", "unknown powershell command"};
    // FileName, Arguments, WorkingDirectory, then the verb.
    const auto values = single_quoted_values(text);
    // The values count by position, so the command text must keep this order of properties. An
    // empty argument string or folder still counts, as '' yields an empty value.
    if (values.size() < 4 || values[3] != "runas") return {1, "", "malformed elevated start"};
    ++prompts_;
    // 1223 is the Windows error for a cancelled operation. The prompt has been counted by now, but
    // nothing is run or listed as elevated.
    if (decline_) return {1223, "", ""};
    std::vector<std::string> program{values[0]};
    for (auto& arg : split_windows_arguments(values[1])) program.push_back(std::move(arg));
    elevated_.push_back(join(program));
    // The program is played before the timeout is thrown, so whatever it changes is already in the
    // state when the caller handles the exception.
    if (answer_late_) {
        // The elevated program starts once the waiting PowerShell has been given up on.
        const auto late = play(program, true, {});
        if (options.timeout) throw client::platform::ProcessTimeout(argv[0] + ": timed out");
        return {late.exit_code, "", ""};
    }
    const auto result = play(program, true, {});
    // A set script outcome is what PowerShell reports; otherwise the elevated program's output
    // stays in its own hidden window.
    if (script_set_ && program_name(program[0]) == "powershell") return result;
    return {result.exit_code, "", ""};
}

// Up to three rounds of query, stop and delete, then one last query decides. For a running,
// removable service without an uninstall step, the first round stops and deletes it and the second
// query finds it absent, giving 0. If it can't be removed, the fourth query gives 1.
ProcessResult FakeProcessRunner::play_removal(const std::string& script) {
    const auto uninstall = run_call_after(script, "$u=Run ");
    const auto query = run_call_after(script, "$q=(Run ");
    const auto stop = run_call_after(script, "$s1=Run ");
    const auto remove = run_call_after(script, "$s2=Run ");
    if (query.empty() || stop.empty() || remove.empty()) return {1, "", "malformed removal"};
    const auto played = [&](const std::vector<std::string>& argv) {
        elevated_.push_back(join(argv));
        return play(argv, true, {});
    };
    if (!uninstall.empty()) played(uninstall);
    for (int i = 0; i < 3; ++i) {
        if (played(query).exit_code == 1060) return {0, "", ""};
        played(stop);
        played(remove);
    }
    return {played(query).exit_code == 1060 ? 0 : 1, "", ""};
}

ProcessResult FakeProcessRunner::play_script(const std::string& script) {
    // Tested first, so an outcome set for the install script doesn't affect removals.
    if (script.find("$step='remove';") != std::string::npos) return play_removal(script);
    if (script_set_) {
        if (script_.exit_code == 0) service_ = script_after_;
        return {script_.exit_code, script_.out, script_.err};
    }
    // Started after the deadline it was given: installs nothing.
    if (answer_late_) return {1460, "", ""};
    const auto install = run_call_after(script, "$r=Run ");
    const auto query = run_call_after(script, "$q=(Run ");
    const auto show = run_call_after(script, "$hs=(Run ");
    if (install.empty() || query.empty() || show.empty()) return {1, "", "malformed script"};
    const auto played = [&](const std::vector<std::string>& argv) {
        elevated_.push_back(join(argv));
        return play(argv, true, {});
    };
    const auto installed = played(install);
    if (installed.exit_code != 0) return {installed.exit_code, "", ""};
    // This step may be missing from the script, and its result doesn't change the outcome. It has
    // to follow the install, which sets the start type to auto.
    if (const auto demand = run_call_after(script, "$d=Run "); !demand.empty()) played(demand);
    // Six or more digits starting with a non-zero one: a Unix time such as 1700000000 matches,
    // while the 0 that wg prints for a peer without a handshake does not.
    const std::regex handshake("[1-9][0-9]{5,}");
    int run = 0;
    // Succeeds on the third running answer in a row, or sooner if a handshake shows. Any other
    // answer restarts the count: running, stopped, running leaves it at 1. There is no waiting
    // between the rounds, and after fifteen the script fails with 1.
    for (int i = 0; i < 15; ++i) {
        if (played(query).out.find("RUNNING") == std::string::npos) {
            run = 0;
            continue;
        }
        if (++run >= 3) return {0, "", ""};
        if (std::regex_search(played(show).out, handshake)) return {0, "", ""};
    }
    return {1, "", ""};
}

void FakeProcessRunner::set_owner_config(std::string path) {
    std::lock_guard lock(mutex_);
    owner_config_ = std::move(path);
}

std::string FakeProcessRunner::start_type() const {
    std::lock_guard lock(mutex_);
    return start_type_;
}

// Also drops queued states, so the next query reports this one. A test that wants both must call
// queue_service afterwards.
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

// From this call on, install scripts return this outcome and their steps are not played, so no
// nested programs are listed. The state changes only when the exit code is 0.
void FakeProcessRunner::set_script(ProgramOutcome outcome, ServiceState after) {
    std::lock_guard lock(mutex_);
    script_ = std::move(outcome);
    script_after_ = after;
    script_set_ = true;
}

void FakeProcessRunner::set_elevated(bool elevated) {
    std::lock_guard lock(mutex_);
    elevated_process_ = elevated;
}

void FakeProcessRunner::set_answer_late(bool late) {
    std::lock_guard lock(mutex_);
    answer_late_ = late;
}

// The decoded text of the latest encoded script, stored even if it was then refused for lack of
// elevation.
std::string FakeProcessRunner::last_script() const {
    std::lock_guard lock(mutex_);
    return last_script_;
}

void FakeProcessRunner::set_decline_prompts(bool decline) {
    std::lock_guard lock(mutex_);
    decline_ = decline;
}

// The name must be in the form program_name gives, such as "wg": lower case, without folder or
// .exe. The same holds for fail_start and count.
void FakeProcessRunner::hang(std::string program) {
    std::lock_guard lock(mutex_);
    hanging_.insert(std::move(program));
}

void FakeProcessRunner::fail_start(std::string program) {
    std::lock_guard lock(mutex_);
    unstartable_.insert(std::move(program));
}

// Returns a copy, so a test can go through it while other threads keep running programs.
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

// Holds both the program started from a prompt and the programs its script ran, in order of start.
std::vector<std::string> FakeProcessRunner::elevated_lines() const {
    std::lock_guard lock(mutex_);
    return elevated_;
}

int FakeProcessRunner::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

// Counts direct runs; programs started from inside a script are found in elevated_lines.
int FakeProcessRunner::count(std::string_view program) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
        return !call.argv.empty() && program_name(call.argv[0]) == program;
    }));
}

// Reads PowerShell single-quoted strings and skips all text between them: 'it''s' 'b' gives it's
// and b. The closing quote may be of another kind than the opening one, and a value left open at
// the end is dropped.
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
            // The quote after this one decides: if there is none, the value ends here; otherwise
            // the pair is one literal character and reading goes on.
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

// Follows the Windows rules for quotes and backslashes, so that a wrongly quoted path splits here
// as it would in a real program. Blanks separate arguments outside quotes, and "" on its own gives
// an empty argument.
std::vector<std::string> FakeProcessRunner::split_windows_arguments(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Backslashes are special only before a quote: each pair becomes one, and an odd
                // one left over makes the quote literal. Two and a quote give one backslash and
                // switch quoting; three give one backslash and a literal quote.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || !blank(line[i]))) arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
}

// Accepts both kinds of slash. Lower-casing comes before the suffix test, so C:\Tools\WG.EXE gives
// wg.
std::string FakeProcessRunner::program_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

}  // namespace test_support
