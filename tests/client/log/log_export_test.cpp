#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/connect/system_proxy.h"
#include "client/file_text.h"
#include "client/log/diagnostics_export.h"
#include "client/log/log.h"
#include "client/log/zip_writer.h"
#include "client/paths.h"
#include "client/platform/internet_settings.h"
#include "support/fake_process_runner.h"
#include "support/scratch_dir.h"
#include "support/shell_command.h"
#include "support/zip_reader.h"

namespace fs = std::filesystem;

namespace {

bool have_unzip() { return test_support::run_shell_command("command -v unzip").status == 0; }

struct LogTest : ::testing::Test {
    test_support::ScratchDir data;
    fs::path logs = data.path() / "logs";
    void SetUp() override { client::testing::set_data_dir_override(data.path()); }
    void TearDown() override {
        client::log::stop();
        client::testing::set_data_dir_override({});
    }
};

}  // namespace

TEST_F(LogTest, FloodFromManyThreadsKeepsThreeFilesOfAtMostOneMebibyte) {
    // A queue that holds the whole flood: every line reaches the files, which must rotate.
    ASSERT_TRUE(client::log::start({.folder = logs, .queue_lines = 1 << 16}));
    constexpr int THREADS = 8, LINES = 5000;
    const std::string pad(200, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([t, &pad] {
            for (int i = 0; i < LINES; ++i)
                client::log::info("flood t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                                  pad + " end");
        });
    for (auto& w : writers) w.join();
    client::log::stop();

    std::vector<fs::path> all;
    for (const auto& entry : fs::directory_iterator(logs)) all.push_back(entry.path());
    const auto kept = client::log::files(logs);
    EXPECT_EQ(all.size(), 3u);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.back().filename(), "PeloraVPN.log");
    const std::regex line_shape(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d I \[\d+\] flood t\d n\d+ x{200} end)");
    for (const auto& file : kept) {
        EXPECT_LE(fs::file_size(file), 1024u * 1024u) << file;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            ASSERT_TRUE(std::regex_match(line, line_shape)) << "torn line: " << line;
    }
    // The older two were full when they were rotated away: 9 MiB went through.
    EXPECT_GT(fs::file_size(kept[0]), 1024u * 1024u - 1024u);
    EXPECT_GT(fs::file_size(kept[1]), 1024u * 1024u - 1024u);
}

TEST_F(LogTest, AFullQueueDropsLinesInsteadOfWaitingAndCountsEveryOne) {
    ASSERT_TRUE(client::log::start({.folder = logs, .queue_lines = 16}));
    constexpr int THREADS = 8, LINES = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([] {
            for (int i = 0; i < LINES; ++i) client::log::info("burst " + std::to_string(i));
        });
    for (auto& w : writers) w.join();
    ASSERT_TRUE(client::log::flush());
    const auto dropped = client::log::dropped_lines();
    client::log::stop();
    const auto text = *client::read_file_text(logs / "PeloraVPN.log");
    const auto written = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(written + dropped, std::uint64_t{THREADS * LINES});
}

TEST_F(LogTest, LinesBeforeStartAndAfterStopAreDroppedQuietly) {
    client::log::info("before");
    EXPECT_FALSE(client::log::flush());
    ASSERT_TRUE(client::log::start({.folder = logs}));
    client::log::warn(std::string(100 * 1024, 'y'));  // one huge line stays one cut line
    ASSERT_TRUE(client::log::flush());
    client::log::stop();
    client::log::info("after");
    const auto text = *client::read_file_text(logs / "PeloraVPN.log");
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_LT(text.size(), client::log::MAX_LINE_BYTES + 200);
}

TEST(ZipWriter, WritesWhatUnzipReadsBack) {
    client::log::ZipWriter zip;
    const std::string big(300000, 'a');
    zip.add("report.txt", "版本 1.0.0\n");
    zip.add("logs/PeloraVPN.log", big);
    zip.add("empty.txt", "");
    const std::string archive = zip.finish();
    EXPECT_LT(archive.size(), 10000u);  // deflated
    const auto entries = test_support::read_zip(archive);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.at("report.txt"), "版本 1.0.0\n");
    EXPECT_EQ(entries.at("logs/PeloraVPN.log"), big);
    EXPECT_EQ(entries.at("empty.txt"), "");

    if (!have_unzip()) return;  // Windows has no unzip program: the reader above stands in
    test_support::ScratchDir dir;
    std::ofstream(dir.path() / "t.zip", std::ios::binary) << archive;
    const auto check =
        test_support::run_shell_command("unzip -t '" + (dir.path() / "t.zip").string() + "'");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("No errors detected"), std::string::npos) << check.out;
}

TEST(ZipWriter, RefusesNamesThatLeaveTheArchive) {
    for (const char* name : {"", "/etc/passwd", "../x", "a/../../b", "C:x", "a\\b", ".."}) {
        client::log::ZipWriter zip;
        EXPECT_THROW(zip.add(name, "x"), std::invalid_argument) << name;
    }
}

TEST_F(LogTest, ExportHoldsTheReportLogsAndCrashRecordsAndStaysSmallForANormalDay) {
    // The day's lines arrive here in one burst: a queue that takes them all.
    ASSERT_TRUE(client::log::start({.folder = logs, .queue_lines = 1 << 16}));
    // A busy day: a few hundred connects with their steps, drops and heals.
    for (int i = 0; i < 800; ++i) {
        client::log::info("connect requested, channel overseas_" + std::to_string(i % 3));
        client::log::info("system proxy written: ProxyEnable=1, ProxyServer=http=127.0.0.1:17891");
        client::log::warn("tunnel session ended; healing after " + std::to_string(i) + " s");
        client::log::info("tunnel session healed");
        client::log::error("connect failed: 连接失败 (HTTP 502)");
    }
    // The guard's records in their folder, told and not yet told, and one an older run left
    // beside the session; a minidump holds memory and stays out.
    fs::create_directories(data.path() / "crashes");
    { std::ofstream(data.path() / "crashes" / "crash-1.txt") << "crash one\n"; }
    { std::ofstream(data.path() / "crashes" / "unreported-3-7.txt") << "crash three\n"; }
    { std::ofstream(data.path() / "crashes" / "unreported-3-7.dmp") << "MDMP memory\n"; }
    { std::ofstream(data.path() / "crash-2.txt") << "crash two\n"; }
    { std::ofstream(data.path() / "notes.txt") << "not ours\n"; }

    client::platform::MemoryInternetSettings settings;
    client::proxy::write_proxy_settings(settings, 1, client::proxy::PROXY_SERVER,
                                        client::proxy::PROXY_BYPASS);
    settings.write_string("AutoConfigURL", "http://pac.corp.example/proxy.pac?key=PACSECRET");
    settings.add_entry("宽带连接", {.flags = 0x03, .server = "10.0.0.1:3128"});
    test_support::FakeProcessRunner runner;
    runner.set_service(test_support::ServiceState::running);
    test_support::ScratchDir out;
    client::log::ExportOptions options{.target_dir = out.path(),
                                       .settings = &settings,
                                       .runner = &runner,
                                       .session_health = "healing",
                                       .connection = "proxy",
                                       .channel_ids = {"overseas", "mainland_7"}};
    const auto result = client::log::export_diagnostics(options);

    const auto name = result.file.filename().u8string();
    EXPECT_TRUE(std::regex_match(std::string(name.begin(), name.end()),
                                 std::regex("PeloraVPN-诊断-\\d{8}-\\d{6}\\.zip")));
    EXPECT_EQ(result.file.parent_path(), out.path());
    EXPECT_LT(fs::file_size(result.file), 1024u * 1024u);
    const auto entries = test_support::read_zip(*client::read_file_text(result.file));
    std::vector<std::string> names;
    for (const auto& [entry, content] : entries) names.push_back(entry);
    EXPECT_EQ(names, (std::vector<std::string>{"crash/crash-1.txt", "crash/crash-2.txt",
                                               "crash/unreported-3-7.txt", "logs/PeloraVPN.log",
                                               "report.txt"}));
    const std::string& log = entries.at("logs/PeloraVPN.log");
    // Our own proxy write above is logged too.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 800 * 5 + 1);
    const std::string& report = entries.at("report.txt");
    for (const char* part :
         {"version: 1.0.0", "build: ", "os: ", "login: not logged in",
          "channels: overseas, mainland_7", "connection: proxy", "session health: healing",
          "proxy settings: ours", "ProxyServer: \"http=127.0.0.1:17891;https=127.0.0.1:17891",
          "proxy journal: none", "wireguard service: running",
          "AutoConfigURL: \"http://pac.corp.example/proxy.pac",
          "connection (LAN): flags 0x01", "connection \"宽带连接\": flags 0x03, server \"10.0.0.1:3128\""})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    EXPECT_EQ(report.find("PACSECRET"), std::string::npos) << report;

    if (!have_unzip()) return;
    const auto check = test_support::run_shell_command("unzip -t '" + result.file.string() + "'");
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(LogTest, ExportReportsWhatItCannotRead) {
    client::platform::MemoryInternetSettings settings;
    settings.fail_open = true;
    test_support::FakeProcessRunner runner;
    runner.hang("sc");
    const std::string report =
        client::log::diagnostics_report({.settings = &settings,
                                         .runner = &runner,
                                         .service_query_timeout = std::chrono::milliseconds(50)});
    EXPECT_NE(report.find("proxy settings: unreadable"), std::string::npos) << report;
    EXPECT_NE(report.find("wireguard service: unknown"), std::string::npos) << report;
    EXPECT_NE(report.find("session health: not known"), std::string::npos) << report;

    test_support::ScratchDir out;
    const fs::path missing = out.path() / "gone" / "deeper";
    { std::ofstream(out.path() / "gone") << "a file, not a folder"; }
    EXPECT_THROW(client::log::export_diagnostics({.target_dir = missing}), std::runtime_error);
}
