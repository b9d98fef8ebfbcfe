/*
 * Runs the built dev_service program as a child process and checks its exit codes, its printed
 * text and the addresses it serves. A Program object owns the child and the read end of its output
 * pipe; tests read the output first and then wait for the exit code. The network checks take their
 * ports from the printed text, so no fixed port is needed.
 */
#include "service_fixture.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace {

// The dev_service program with its stdout and stderr on one pipe.
struct Program {
    explicit Program(std::vector<std::string> args) {
        auto spawned = dev_service_test::spawn_piped(DEV_SERVICE_EXE, std::move(args), true);
        pid = spawned.pid;
        out = spawned.out;
    }
    // A child that was not waited for, for example after a failed ASSERT, is killed and reaped
    // here, so it does not outlive its test.
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
    }
    // Output until the text contains `until` or the program ends.
    std::string read_until(const std::string& until) {
        char buf[4096];
        while (text.find(until) == std::string::npos) {
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, n);
        }
        return text;
    }
    // Gives -1 when a signal ended the program. Nothing drains the pipe during the wait, so read
    // the output that matters first.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        // Clearing pid keeps the destructor from signalling a process id that is already reaped
        // and may be in use again.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid = -1;
    int out = -1;
    std::string text;
};

TEST(DevServiceProgram, RefusesBadOptions) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--api-port", "port"}, "--api-port needs a non-negative number"},
        {{"--api-port", "70000"}, "is no port"},
        {{"--demo-email", "a@example.com"}, "--demo-email and --demo-password go together"},
        {{"--api-fault", "fire"}, "unknown kind"},
        {{"--region-mode", "overseas=carrier-pigeon"}, "unknown mode"},
        {{"--threads"}, "--threads needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Program p(c.args);
        std::string out = p.read_until("\n");
        EXPECT_EQ(p.wait(), 1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    Program help({"--help"});
    std::string text = help.read_until("--help ");
    EXPECT_EQ(help.wait(), 0);
    for (const char* option :
         {"--demo-password", "--users-file", "--region-mode", "--api-fault", "--close-ws-after-ms"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST(DevServiceProgram, ServesWhatItPrintsUntilTerminated) {
    Program p({"--api-port", "0", "--demo-email", "run@example.com", "--demo-password",
               "run-password", "--pbkdf2-iterations", "1000", "--refuse-session"});
    // Both reads work on the same stored text, so the second returns the output from its start.
    // Waiting for the newline makes sure the port digits are complete before the regexes run.
    std::string out = p.read_until("tunnel ");
    out = p.read_until("/tunnel\n");
    std::smatch api, ws;
    ASSERT_TRUE(std::regex_search(out, api, std::regex("API +(http://127\\.0\\.0\\.1:[0-9]+/api)")))
        << out;
    ASSERT_TRUE(std::regex_search(out, ws, std::regex("ws://127\\.0\\.0\\.1:([0-9]+)/tunnel")))
        << out;
    EXPECT_EQ(out.find("run-password"), std::string::npos) << "the password is not printed";

    auto login = dev_service_test::http(
        "POST", api[1].str() + "/auth/login",
        dev_service_test::login_body("run@example.com", "run-password", "d1").dump());
    ASSERT_EQ(login.status, 200) << login.body;
    dev_service_test::WsClient client(static_cast<std::uint16_t>(std::stoi(ws[1].str())),
                                      login.json()["token"].get<std::string>());
    client.send_json({{"op", "session"}});
    EXPECT_EQ(client.read_json()["op"], "error") << "the fault switch is on";

    // Exit code 0 shows that the program handled SIGTERM and ended by itself, as death by the
    // signal would make wait() give -1.
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
