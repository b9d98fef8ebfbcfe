#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace client::platform {

// The settings of the next logon could not be read or written; what() is the system's text.
class LogonTaskError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One command the system runs once when the current user next logs on: a value of the user's
// RunOnce key on Windows; elsewhere a JSON file stands for the key and nothing runs it.
class LogonTask {
  public:
    virtual ~LogonTask() = default;
    // None when the value is not there. Throws LogonTaskError.
    virtual std::optional<std::string> read() = 0;
    // Throws LogonTaskError.
    virtual void set(const std::string& command) = 0;
    // A value that is not there counts as removed. Throws LogonTaskError.
    virtual void clear() = 0;
};

// The name the value goes by under RunOnce.
inline constexpr const char* LOGON_TASK_NAME = "PeloraVPN-RestoreProxy";

std::unique_ptr<LogonTask> make_logon_task();

// The file that stands for the RunOnce key here (~/.config/PeloraVPN/run-once.json).
std::filesystem::path logon_task_file();

class MemoryLogonTask : public LogonTask {
  public:
    std::optional<std::string> read() override;
    void set(const std::string& command) override;
    void clear() override;

    std::optional<std::string> value;
    bool fail = false;  // every call throws
};

}  // namespace client::platform
