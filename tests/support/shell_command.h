#pragma once

#include <string>

namespace test_support {

struct CommandResult {
    int status = -1;
    std::string out;
};

// Runs a command through the system's shell and captures its standard output.
CommandResult run_shell_command(const std::string& command);

}  // namespace test_support
