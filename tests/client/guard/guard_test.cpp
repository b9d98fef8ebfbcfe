#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/connect/proxy_journal.h"
#include "client/connect/system_proxy.h"
#include "client/guard/crash_reports.h"
#include "client/guard/modes.h"
#include "client/guard/restore.h"
#include "client/platform/crash_text.h"
#include "client/platform/internet_settings.h"
#include "client/platform/logon_task.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using client::guard::Mode;
using client::platform::MemoryInternetSettings;
using client::platform::MemoryLogonTask;
using client::proxy::StoredProxySettings;

TEST(Invocation, OnlyTheExactModesLeaveTheWindow) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        unsigned long pid;
    };
    const Case cases[] = {
        {{}, Mode::client, 0},
        {{"--guard", "4242"}, Mode::guard, 4242},
        {{"--guard"}, Mode::client, 0},
        {{"--guard", "0"}, Mode::client, 0},
        {{"--guard", "12x"}, Mode::client, 0},
        {{"--guard", "-5"}, Mode::client, 0},
        {{"--guard", "99999999999999999999999"}, Mode::client, 0},
        {{"--restore-proxy"}, Mode::restore_proxy, 0},
        {{"--restore-proxy", "extra"}, Mode::restore_proxy, 0},
        {{"--export-diagnostics", "D:\\out"}, Mode::export_diagnostics, 0},
        {{"--GUARD", "1"}, Mode::client, 0},
        {{"-guard", "1"}, Mode::client, 0},
        {{"C:\\some\\file.txt"}, Mode::client, 0},
    };
    for (const auto& c : cases) {
        const auto got = client::guard::parse_invocation(c.args);
        EXPECT_EQ(got.mode, c.mode) << ::testing::PrintToString(c.args);
        EXPECT_EQ(got.client_pid, c.pid) << ::testing::PrintToString(c.args);
    }
    const auto back = client::guard::parse_invocation(client::guard::guard_arguments(77));
    EXPECT_EQ(back.mode, Mode::guard);
    EXPECT_EQ(back.client_pid, 77u);
    EXPECT_EQ(client::guard::parse_invocation({"--export-diagnostics", "D:\\out"}).rest,
              std::vector<std::string>{"D:\\out"});
}

TEST(Invocation, RestoreCommandQuotesTheProgram) {
    EXPECT_EQ(client::guard::restore_command_line("C:\\Program Files\\PeloraVPN\\PeloraVPN.exe"),
              "\"C:\\Program Files\\PeloraVPN\\PeloraVPN.exe\" --restore-proxy");
}

TEST(CrashText, NumbersAndTimesWithoutTheLibrary) {
    const std::pair<std::uint64_t, const char*> times[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1798761599, "2026-12-31T23:59:59Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
    };
    for (const auto& [seconds, text] : times) {
        client::platform::CrashText t;
        t.add_utc(seconds);
        EXPECT_EQ(std::string(t.data(), t.size()), text);
    }
    client::platform::CrashText t;
    t.add_hex(0);
    t.add_char(' ');
    t.add_hex(0xdeadbeef);
    t.add_char(' ');
    t.add_hex(~0ull);
    t.add_char(' ');
    t.add_decimal(0);
    t.add_char(' ');
    t.add_decimal(18446744073709551615ull);
    EXPECT_EQ(std::string(t.data(), t.size()),
              "0x0 0xdeadbeef 0xffffffffffffffff 0 18446744073709551615");
    // A full buffer drops the rest rather than writing past it.
    client::platform::CrashText full;
    for (int i = 0; i < 1000; ++i) full.add("abcdefgh");
    EXPECT_EQ(full.size(), 4096u);
}

// The settings at the end of a restore, by what the settings and the journal hold before it.
TEST(RestoreFromJournal, TheStartUpRuleThenTheLogonTaskGoes) {
    const std::string ours = client::proxy::PROXY_SERVER;
    const StoredProxySettings users{1u, "corp-proxy:3128", std::nullopt};
    const StoredProxySettings changed{1u, "other:8080", std::nullopt};
    struct Case {
        const char* name;
        bool journal;
        StoredProxySettings before;
        bool fail_write;
        StoredProxySettings after;
        bool journal_left;
        bool task_left;
    };
    const StoredProxySettings ours_on{1u, ours, std::string(client::proxy::PROXY_BYPASS)};
    const StoredProxySettings ours_off{0u, ours, std::string(client::proxy::PROXY_BYPASS)};
    const Case cases[] = {
        {"still ours", true, ours_on, false, users, false, false},
        {"user changed them", true, changed, false, changed, false, false},
        {"no journal, stale", false, ours_on, false, ours_off, false, false},
        {"no journal, user's", false, users, false, users, false, false},
        {"cannot write", true, ours_on, true, ours_on, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir dir;
        const auto journal = dir.path() / "proxy-journal.json";
        MemoryInternetSettings settings;
        client::proxy::restore_proxy_settings(settings, c.before);
        if (c.journal) client::proxy::write_proxy_journal(journal, {users, ours, 42});
        MemoryLogonTask logon;
        logon.value = "\"PeloraVPN.exe\" --restore-proxy";
        settings.fail_write = c.fail_write;

        const auto outcome = client::guard::restore_from_journal(settings, logon, journal);
        settings.fail_write = false;
        EXPECT_EQ(client::proxy::read_stored_proxy_settings(settings), c.after);
        EXPECT_EQ(outcome.journal_left, c.journal_left);
        EXPECT_EQ(fs::exists(journal), c.journal_left);
        EXPECT_EQ(logon.value.has_value(), c.task_left);
    }
}

TEST(CrashReports, EachRecordIsToldOnce) {
    test_support::ScratchDir dir;
    for (const char* name : {"unreported-100-7.txt", "unreported-100-7.dmp", "crash-50-3.txt"})
        std::ofstream(dir.path() / name) << name;
    EXPECT_TRUE(client::guard::take_unreported_crashes(dir.path()));
    EXPECT_FALSE(client::guard::take_unreported_crashes(dir.path()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"crash-100-7.dmp", "crash-100-7.txt", "crash-50-3.txt"}));
    // The record itself survives for the diagnostics.
    std::ifstream in(dir.path() / "crash-100-7.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "unreported-100-7.txt");
    EXPECT_FALSE(client::guard::take_unreported_crashes(dir.path() / "missing"));
}

}  // namespace
