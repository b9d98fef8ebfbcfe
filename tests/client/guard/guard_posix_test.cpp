#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "client/connect/proxy_journal.h"
#include "client/connect/system_proxy.h"
#include "client/guard/guard.h"
#include "client/platform/crash_handler.h"
#include "client/platform/guard_process.h"
#include "client/platform/internet_settings.h"
#include "client/platform/logon_task.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::guard::GuardEnd;
using client::platform::GuardChild;
using client::platform::MemoryInternetSettings;
using client::platform::MemoryLogonTask;
using client::proxy::StoredProxySettings;

const StoredProxySettings USERS{1u, "corp-proxy:3128", std::nullopt};

// A stand-in client: a process that runs until the test ends it.
class WatchClient : public ::testing::Test {
  protected:
    void SetUp() override { fresh_client(); }
    // A stand-in left running would hold the test's output open until it ends.
    void TearDown() override { client_->stop(); }
    void fresh_client() {
        if (client_) client_->stop();
        client_ = GuardChild::start("/bin/sleep", {"60"});
        options_.journal_file = dir_.path() / "proxy-journal.json";
        options_.claim_wait = 200ms;
        client::proxy::restore_proxy_settings(
            settings_, {1u, client::proxy::PROXY_SERVER, std::string(client::proxy::PROXY_BYPASS)});
        logon_.value = "\"PeloraVPN\" --restore-proxy";
    }
    void journal_for(unsigned long pid) {
        client::proxy::write_proxy_journal(options_.journal_file,
                                           {USERS, client::proxy::PROXY_SERVER, pid});
    }
    // Watches the stand-in from another thread and ends it while the watch waits.
    GuardEnd watch_and_end() {
        auto watch = std::async(std::launch::async, [this] {
            return client::guard::watch_client(client_->pid(), settings_, logon_, options_);
        });
        EXPECT_EQ(watch.wait_for(300ms), std::future_status::timeout) << "it must wait";
        client_->stop();
        EXPECT_EQ(watch.wait_for(20s), std::future_status::ready);
        return watch.get();
    }
    StoredProxySettings now() { return client::proxy::read_stored_proxy_settings(settings_); }

    test_support::ScratchDir dir_;
    std::unique_ptr<GuardChild> client_;
    client::guard::GuardOptions options_;
    MemoryInternetSettings settings_;
    MemoryLogonTask logon_;
};

TEST_F(WatchClient, AClientThatDiesWithItsJournalGetsTheUsersSettingsBack) {
    journal_for(client_->pid());
    EXPECT_EQ(watch_and_end(), GuardEnd::restored);
    EXPECT_EQ(now(), USERS);
    EXPECT_FALSE(fs::exists(options_.journal_file));
    EXPECT_FALSE(logon_.value);
}

// Nothing to do and nothing touched: the client gave the settings back itself, or the journal
// belongs to another run.
TEST_F(WatchClient, WithoutAJournalOfThatClientNothingIsTouched) {
    for (const bool other_pid : {false, true}) {
        SCOPED_TRACE(other_pid);
        fresh_client();
        if (other_pid) journal_for(client_->pid() + 1);
        const auto before = now();
        const int writes = settings_.write_count;
        EXPECT_EQ(watch_and_end(), GuardEnd::clean);
        EXPECT_EQ(now(), before);
        EXPECT_EQ(settings_.write_count, writes);
        EXPECT_EQ(fs::exists(options_.journal_file), other_pid);
        EXPECT_TRUE(logon_.value);
    }
}

TEST_F(WatchClient, SettingsTheUserChangedAreLeftAlone) {
    journal_for(client_->pid());
    const StoredProxySettings changed{1u, "home-proxy:8080", std::nullopt};
    client::proxy::restore_proxy_settings(settings_, changed);
    EXPECT_EQ(watch_and_end(), GuardEnd::restored);
    EXPECT_EQ(now(), changed);
    EXPECT_FALSE(fs::exists(options_.journal_file));
}

TEST_F(WatchClient, NeverTwoGuards) {
    journal_for(client_->pid());
    auto claim_file = options_.journal_file.parent_path() / "guard.lock";
    {
        const auto first = client::platform::GuardClaim::take(claim_file, 0ms);
        ASSERT_TRUE(first);
        EXPECT_EQ(client::guard::watch_client(client_->pid(), settings_, logon_, options_),
                  GuardEnd::busy);
        EXPECT_TRUE(client_->running());
    }
    // Once the first lets go, a guard that was waiting for it takes over.
    EXPECT_EQ(watch_and_end(), GuardEnd::restored);
}

TEST(GuardChildProcess, StopEndsAndReapsIt) {
    auto child = GuardChild::start("/bin/sleep", {"60"});
    const auto pid = static_cast<pid_t>(child->pid());
    EXPECT_TRUE(child->running());
    child->stop();
    EXPECT_FALSE(child->running());
    EXPECT_NE(::kill(pid, 0), 0) << "reaped, not a zombie";
    EXPECT_THROW(GuardChild::start("/nonexistent/program", {}), std::system_error);
}

// What the handler writes in the dying process, read back in this one.
TEST(CrashHandler, AFaultLeavesARecord) {
    test_support::ScratchDir dir;
    const auto folder = dir.path() / "crashes";
    EXPECT_EXIT(
        {
            client::platform::install_crash_handler(folder, "9.8.7");
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(folder)) records.push_back(e.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].filename().string().starts_with("unreported-"));
    std::ifstream in(records[0]);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    for (const char* line :
         {"PeloraVPN crash\ntime=20", "\nversion=9.8.7\n", "\nbuild=", "\nsignal=11 ",
          "\naddress=0x0\n", "\ninstruction=0x", "\nthread=", "\nstack=0x"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("build=unknown"), std::string::npos) << text;
    EXPECT_EQ(fs::status(records[0]).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

}  // namespace
