#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace client::platform {

struct ProcessResult {
    int exit_code = 0;
    std::string out;  // UTF-8
    std::string err;  // UTF-8
};

// How a program writes its output. Windows console programs write the console's (OEM) code
// page into a pipe, Go programs such as wg.exe write UTF-8; elsewhere both are UTF-8.
enum class OutputEncoding { console, utf8 };

struct RunOptions {
    std::string cwd;                                   // empty: inherit
    std::optional<std::chrono::milliseconds> timeout;  // none: wait forever
    OutputEncoding encoding = OutputEncoding::console;
};

// The program ran past its deadline and was killed.
class ProcessTimeout : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The program could not be started (not found, no permission, ...).
class ProcessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs an argument vector without a console window and captures its output as text.
// Implementations must be safe to call from several threads at once.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    virtual ProcessResult run(const std::vector<std::string>& argv,
                              const RunOptions& options = {}) = 0;
};

std::unique_ptr<ProcessRunner> make_process_runner();

}  // namespace client::platform
