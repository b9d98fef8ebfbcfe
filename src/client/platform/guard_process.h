#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace client::platform {

// The file of the running program, to start it again in another mode.
std::filesystem::path own_executable();

// A program of ours started to outlive this process: no console window, none of our handles
// or sockets, and (POSIX) a session of its own, so a terminal's signals reach only us.
// Owned by one thread at a time.
class GuardChild {
  public:
    // Throws std::system_error when it cannot be started.
    static std::unique_ptr<GuardChild> start(const std::filesystem::path& exe,
                                             const std::vector<std::string>& args);
    ~GuardChild();  // leaves the child running
    GuardChild(const GuardChild&) = delete;
    GuardChild& operator=(const GuardChild&) = delete;

    unsigned long pid() const;
    bool running();
    // Ends the child and waits up to `wait` for it to be gone. Never throws.
    void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) noexcept;

    struct State;

  private:
    explicit GuardChild(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Blocks until the process `pid` has ended (true, also when it is gone already); false when it
// cannot be watched. Pid reuse is ruled out by watching a handle (pidfd) taken at once. On
// Windows a crashing client's request for a minidump is answered on the way, into
// `dump_folder` beside its crash record, after `doomed` ran (the client will not recover).
bool wait_for_process_end(unsigned long pid, const std::filesystem::path& dump_folder = {},
                          const std::function<void()>& doomed = {});

// The one claim of a user's guard: held until destroyed, by one process at a time.
class GuardClaim {
  public:
    // Waits up to `wait` for another holder to let go; null when it does not.
    static std::unique_ptr<GuardClaim> take(const std::filesystem::path& file,
                                            std::chrono::milliseconds wait);
    ~GuardClaim();
    GuardClaim(const GuardClaim&) = delete;
    GuardClaim& operator=(const GuardClaim&) = delete;

  private:
    explicit GuardClaim(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

}  // namespace client::platform
