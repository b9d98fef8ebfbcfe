/*
 * Drains the pipe before pclose waits for the child. The status is the raw wait status, or -1 when
 * popen fails.
 */
#include <cstdio>

#include "support/shell_command.h"

namespace test_support {

CommandResult run_shell_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
    result.status = ::pclose(pipe);
    return result;
}

}  // namespace test_support
