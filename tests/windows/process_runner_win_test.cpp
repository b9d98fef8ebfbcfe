/*
 * Runs real child programs through the process runner and checks what goes in and what comes out:
 * arguments, working folder, exit codes, both output streams, decoding and time limits. Most tests
 * start argv_probe.exe, which prints its arguments as hex or emits bytes given as hex, so neither
 * the command line nor a code page can blur the comparison. hex prepares such bytes and
 * decode_lines turns the printed lines back into arguments.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/process_runner.h"
#include "client/platform/system.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes through the wide form, since a narrow path string may lose characters outside the ANSI code
// page.
std::string utf8_path(const fs::path& p) { return to_utf8(p.wstring()); }

std::string probe() { return utf8_path(executable_dir() / "argv_probe.exe"); }

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes two digits at a time, so "6162" gives "ab"; empty text gives an empty string, which is how
// an empty argument comes back.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The probe prints one hex line per argument.
std::vector<std::string> decode_lines(const std::string& out) {
    std::vector<std::string> args;
    std::size_t start = 0;
    // A closing line break adds no entry, but an empty line does: "61\n\n" gives "a" and "". For a
    // last line without a break, end - start is huge and substr stops at the end of the text.
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        args.push_back(unhex(out.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

// A private folder per test, removed afterwards.
class TempDir {
  public:
    explicit TempDir(const std::string& name) {
        // Process id and tick count keep runs apart. The name is widened first because tests pass
        // characters outside ASCII.
        path_ = fs::temp_directory_path() /
                fs::path(to_wide(name + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount64())));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // With an error code remove_all reports a file still in use instead of throwing, which in
        // a destructor would end the program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

class ProcessRunnerWin : public ::testing::Test {
  protected:
    std::unique_ptr<ProcessRunner> runner = make_process_runner();
};

TEST_F(ProcessRunnerWin, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "two words", ""},
        {"say \"hi\"", "\"", "\"\""},
        {"C:\\Program Files\\", "trailing\\", "back\\\\slashes\\\\"},
        {"a\\\"b", "a\\\\\"b", "\\\"", "\\"},
        {"tab\there", "new\nline", "  lead and trail  "},
        {"中文 参数", "它's", "emoji 😀"},
        {"--flag=\"x y\"\\", "*?<>|&^%"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {probe(), "args"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = runner->run(argv);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(decode_lines(result.out), args) << result.out;
    }
}

TEST_F(ProcessRunnerWin, ProgramPathWithSpacesAndWorkingFolder) {
    // Blanks and characters outside ASCII both end up in the program's path, where an unquoted
    // path would break at the first blank.
    TempDir dir("pelora run 目录");
    const fs::path copy = dir.path() / L"argv probe.exe";
    fs::copy_file(executable_dir() / "argv_probe.exe", copy);

    const auto args = runner->run({utf8_path(copy), "args", "x y"});
    EXPECT_EQ(decode_lines(args.out), std::vector<std::string>{"x y"});

    RunOptions options;
    options.cwd = utf8_path(dir.path());
    const auto cwd = runner->run({utf8_path(copy), "cwd"}, options);
    ASSERT_EQ(cwd.exit_code, 0);
    const auto printed = decode_lines(cwd.out);
    ASSERT_EQ(printed.size(), 1u);
    // Compares the folders rather than their spelling, as the temp path may come back in another
    // form, such as a short name.
    EXPECT_TRUE(fs::equivalent(fs::path(to_wide(printed[0])), dir.path())) << printed[0];
}

TEST_F(ProcessRunnerWin, ExitCodesAndBothStreams) {
    struct Case {
        std::string out, err;
        int code;
        std::string want_out, want_err;
    };
    // The runner returns text with LF line ends: CR LF becomes one LF, and so does a lone CR, so
    // "e\rf" comes back as "e\nf". Code 1223 does not fit in a byte and shows that the exit code
    // is not cut.
    const std::vector<Case> cases = {
        {"hello", "", 0, "hello", ""},
        {"", "oops", 3, "", "oops"},
        {"line1\r\nline2\r\n", "e\rf", 1223, "line1\nline2\n", "e\nf"},
        {"x", "y", 255, "x", "y"},
    };
    for (const auto& c : cases) {
        const auto result = runner->run({probe(), "emit", c.out.empty() ? "-" : hex(c.out),
                                         c.err.empty() ? "-" : hex(c.err), std::to_string(c.code)});
        EXPECT_EQ(result.exit_code, c.code);
        EXPECT_EQ(result.out, c.want_out);
        EXPECT_EQ(result.err, c.want_err);
    }
}

TEST_F(ProcessRunnerWin, OutputIsDecodedAsTheProgramWritesIt) {
    // Console programs write the OEM code page, which outside the CJK locales is not the ANSI
    // one (437 beside 1252 for en_US, 866 beside 1251 for ru_RU).
    struct Case {
        unsigned code_page;
        std::string bytes, utf8;
    };
    const std::vector<Case> cases = {
        {936, "\xD6\xD0\xCE\xC4", "中文"},
        {437, "caf\x82", "café"},
        {866, "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
        {65001, "\xE4\xB8\xAD", "中"},
    };
    // Only the sample for this machine's own OEM code page can be tried, because the default
    // decoding follows the system.
    const unsigned oem = system_oem_code_page();
    const auto it =
        std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.code_page == oem; });
    if (it == cases.end()) GTEST_SKIP() << "no sample for code page " << oem;
    const auto console = runner->run({probe(), "emit", hex(it->bytes), hex(it->bytes), "0"});
    EXPECT_EQ(console.out, it->utf8) << "OEM " << oem << ", ANSI " << GetACP();
    EXPECT_EQ(console.err, it->utf8);

    // wg.exe and wireguard.exe write UTF-8 whatever the code pages say.
    RunOptions utf8;
    utf8.encoding = OutputEncoding::utf8;
    const std::string text = "中文 Привет café";
    const auto go = runner->run({probe(), "emit", hex(text), hex(text), "0"}, utf8);
    EXPECT_EQ(go.out, text);
    EXPECT_EQ(go.err, text);
}

// With the program's manifest GetOEMCP reports UTF-8, but console programs still write the
// system's OEM code page, which the registry keeps.
TEST(OemCodePage, TheRegistryOutranksWhatTheManifestReports) {
    // A usable registry number wins: "936" beats a reported 65001. A missing, empty or partly
    // numeric text gives way to the reported one, so "93x" with 437 gives 437, and so do 99999 and
    // 123456789.
    const struct {
        std::optional<std::wstring> registry;
        unsigned reported, chosen;
    } cases[] = {
        {L"936", 65001, 936}, {L"437", 65001, 437}, {L"866", 1251, 866},  {std::nullopt, 850, 850},
        {L"", 65001, 65001},  {L"93x", 437, 437},   {L"99999", 437, 437}, {L"123456789", 437, 437},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_oem_code_page(c.registry, c.reported), c.chosen)
            << (c.registry ? to_utf8(*c.registry) : "(none)");
    // Without a manifest of its own, this program's GetOEMCP is the system's.
    EXPECT_EQ(system_oem_code_page(), GetOEMCP());
}

TEST_F(ProcessRunnerWin, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's buffer, and stderr is filled first.
    const std::size_t size = 3 * 1024 * 1024;
    // The probe writes all of stderr before any stdout. A runner that read stdout to its end first
    // would leave the child blocked on a full stderr pipe, with both waiting forever.
    const auto result = runner->run({probe(), "flood", std::to_string(size)});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.size(), size);
    EXPECT_EQ(result.err.size(), size);
}

TEST_F(ProcessRunnerWin, TimeOutEndsTheProgram) {
    RunOptions options;
    options.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(runner->run({probe(), "sleep", "20000"}, options), ProcessTimeout);
    // The bound lies well below the child's 20 seconds, so a runner that waited for it to finish
    // before throwing would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    options.timeout = 20s;
    EXPECT_EQ(runner->run({probe(), "sleep", "10"}, options).exit_code, 0);
}

TEST_F(ProcessRunnerWin, MissingProgramIsAnError) {
    EXPECT_THROW(runner->run({"pelora-no-such-program-here.exe"}), ProcessError);
    // An empty command line names no program and must raise the same error type as a missing one.
    EXPECT_THROW(runner->run({}), ProcessError);
    RunOptions options;
    options.cwd = "Z:\\pelora\\no\\such\\folder";
    EXPECT_THROW(runner->run({probe(), "args"}, options), ProcessError);
}

TEST_F(ProcessRunnerWin, ConcurrentRunsDoNotHoldEachOthersPipes) {
    // If the quick child's pipe ends leaked into the slow one, the quick run would only
    // see the end of its output when the slow child exits.
    std::atomic<bool> slow_done{false};
    auto slow = std::async(std::launch::async, [&] {
        auto r = make_process_runner()->run({probe(), "sleep", "4000"});
        slow_done = true;
        return r.exit_code;
    });
    // Gives the slow child time to start, so that the quick runs overlap it.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 4; ++i) {
        const auto quick = runner->run({probe(), "emit", hex("q"), "-", "0"});
        EXPECT_EQ(quick.out, "q");
    }
    // Must be asked before slow.get(), which waits for the slow run and would leave the flag true
    // in any case.
    EXPECT_FALSE(slow_done.load());
    EXPECT_EQ(slow.get(), 0);
}

TEST_F(ProcessRunnerWin, SystemProgramsRunWithoutConsole) {
    // There is no blank before the &, since echo would print it. The program is given by bare
    // name, so the runner has to find it.
    const auto result = runner->run({"cmd.exe", "/c", "echo pelora& exit 7"});
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, "pelora\n");
}

}  // namespace
}  // namespace client::platform
