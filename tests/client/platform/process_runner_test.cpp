/*
 * Runs real programs through the process runner and checks the exit code, the two separate output
 * streams, the working folder, the time limit and failed starts. A non-zero exit code is an
 * ordinary result, while a time-out or a program that cannot be started arrives as an exception.
 */
#include "client/platform/process_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using client::platform::make_process_runner;
using client::platform::ProcessError;
using client::platform::ProcessTimeout;

TEST(ProcessRunner, CapturesOutputAndExitCode) {
    auto runner = make_process_runner();
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string out, err;
    };
    // After sh -c, the argument following the script becomes $0 and the next one $1, so the text
    // with quotes and spaces must come through as a single argument.
    const Case cases[] = {
        {{"sh", "-c", "printf 'hello\\n'"}, 0, "hello\n", ""},
        {{"sh", "-c", "printf oops >&2; exit 3"}, 3, "", "oops"},
        {{"sh", "-c", "printf '%s' \"$1\"", "sh", "a b 'c' \"d\" \xE4\xB8\xAD"},
         0,
         "a b 'c' \"d\" \xE4\xB8\xAD",
         ""},
        {{"false"}, 1, "", ""},
    };
    for (const auto& c : cases) {
        auto r = runner->run(c.argv);
        EXPECT_EQ(r.exit_code, c.code) << c.argv.back();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ProcessRunner, LargeOutputOnBothPipesDoesNotDeadlock) {
    // 300000 bytes exceed the usual pipe capacity, and stdout is filled before stderr. Reading
    // stderr to its end first would leave both sides waiting; the 10 s limit turns such a hang
    // into a failure.
    auto r = make_process_runner()->run(
        {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {{}, 10s});
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
}

TEST(ProcessRunner, RunsInTheGivenFolder) {
    auto dir = std::filesystem::temp_directory_path();
    auto r = make_process_runner()->run({"pwd", "-P"}, {dir.string(), std::nullopt});
    // canonical resolves symbolic links as pwd -P does, in case the temporary folder is reached
    // through one.
    EXPECT_EQ(r.out, std::filesystem::canonical(dir).string() + "\n");
}

TEST(ProcessRunner, KillsOnTimeoutIncludingChildren) {
    auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the pipe open; it must be killed with its parent.
    EXPECT_THROW(make_process_runner()->run({"sh", "-c", "sleep 30 & sleep 30"}, {{}, 200ms}),
                 ProcessTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessRunner, MissingProgramIsAnError) {
    EXPECT_THROW(make_process_runner()->run({"/nonexistent/program-xyz"}), ProcessError);
    EXPECT_THROW(make_process_runner()->run({}), ProcessError);
}

}  // namespace
