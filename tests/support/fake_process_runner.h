#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/process_runner.h"

namespace test_support {

enum class ServiceState { absent, stopped, running };

struct ProgramOutcome {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Plays sc, wireguard.exe, wg.exe and PowerShell (the elevated start through the UAC prompt and
// the install script it runs elevated) from a small state, and records every command line.
// Programs are told apart by file name, whatever folder they are named in. Arguments handed to
// an elevated program as one Windows command line are split again the way the C runtime does.
// wg.exe answers elevated callers only, as WireGuard's control pipe does. Thread-safe.
class FakeProcessRunner : public client::platform::ProcessRunner {
  public:
    struct Call {
        std::vector<std::string> argv;
        client::platform::RunOptions options;
    };

    client::platform::ProcessResult run(const std::vector<std::string>& argv,
                                        const client::platform::RunOptions& options) override;

    void set_service(ServiceState state);
    ServiceState service() const;
    // Successive answers of sc query, one per query, whatever the state; then the state answers.
    void queue_service(std::vector<ServiceState> states);
    // Whether uninstall, sc stop and sc delete have their effect.
    void set_removable(bool removable);
    void set_handshakes(std::string out);
    // Successive outputs of "wg show ... transfer"; the last one repeats.
    void set_transfer(std::vector<std::string> outputs);
    // wireguard.exe /installtunnelservice: its outcome, and the service state on exit code 0.
    void set_install(ProgramOutcome outcome, ServiceState after = ServiceState::running);
    // The elevated install step's outcome as PowerShell reports it, and the service state on
    // exit code 0, in place of playing the script.
    void set_script(ProgramOutcome outcome, ServiceState after = ServiceState::running);
    // The configuration file the installed service names (sc qc): set by each install, or by
    // this for another account's tunnel.
    void set_owner_config(std::string path);
    // "auto" as WireGuard installs the service, "demand" once sc config has changed it.
    std::string start_type() const;
    // Whether programs run directly are elevated (the default) or a standard user's.
    void set_elevated(bool elevated);
    // Every UAC prompt is answered after the caller's time-out: the waiting PowerShell times out
    // and the elevated program starts only then.
    void set_answer_late(bool late);
    // Every UAC prompt is declined (PowerShell exits with 1223).
    void set_decline_prompts(bool decline);
    // The program ("sc", "wireguard", "wg", "powershell") never ends: its time-out is thrown,
    // and a run without a time-out fails the test.
    void hang(std::string program);
    // The program cannot be started.
    void fail_start(std::string program);

    std::vector<Call> calls() const;
    // argv joined with single spaces, one per run.
    std::vector<std::string> command_lines() const;
    // The command lines started through a UAC prompt, unquoted from the PowerShell text, and
    // those the elevated install script ran.
    std::vector<std::string> elevated_lines() const;
    // UAC prompts shown, accepted or declined.
    int prompts() const;
    // The last install script run elevated, as PowerShell decoded it; empty when none ran.
    std::string last_script() const;
    // Runs of the program, told apart as for hang().
    int count(std::string_view program) const;

    // The values of a PowerShell text's single-quoted strings, in order, read back as
    // PowerShell reads them.
    static std::vector<std::string> single_quoted_values(std::string_view text);
    // "sc", "wireguard", "wg", "powershell", ... from a program path.
    static std::string program_name(std::string_view path);
    // The arguments of a Windows command line (without the program), split as the C runtime
    // splits them.
    static std::vector<std::string> split_windows_arguments(std::string_view line);

  private:
    // All with mutex_ held.
    client::platform::ProcessResult play(const std::vector<std::string>& argv, bool elevated,
                                         const client::platform::RunOptions& options);
    client::platform::ProcessResult play_sc(const std::vector<std::string>& argv);
    client::platform::ProcessResult play_wireguard(const std::vector<std::string>& argv);
    client::platform::ProcessResult play_wg(const std::vector<std::string>& argv, bool elevated);
    client::platform::ProcessResult play_powershell(const std::vector<std::string>& argv,
                                                    bool elevated,
                                                    const client::platform::RunOptions& options);
    client::platform::ProcessResult play_script(const std::string& script);
    client::platform::ProcessResult play_removal(const std::string& script);

    mutable std::mutex mutex_;
    ServiceState service_ = ServiceState::absent;
    std::deque<ServiceState> queued_;
    bool removable_ = true;
    std::string handshakes_;
    std::deque<std::string> transfer_;
    ProgramOutcome install_;
    ServiceState install_after_ = ServiceState::running;
    ProgramOutcome script_;
    ServiceState script_after_ = ServiceState::running;
    bool script_set_ = false;
    bool elevated_process_ = true;
    bool answer_late_ = false;
    std::string last_script_;
    bool decline_ = false;
    std::set<std::string> hanging_;
    std::set<std::string> unstartable_;
    std::vector<Call> calls_;
    std::vector<std::string> elevated_;
    int prompts_ = 0;
    std::string owner_config_;
    std::string start_type_ = "auto";
};

}  // namespace test_support
