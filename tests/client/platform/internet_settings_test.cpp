#include "client/platform/internet_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using client::platform::make_internet_settings;
using client::platform::SettingsError;

// The file stand-in lives under $HOME; point HOME at a fresh folder for the test.
class FileSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string because setenv may invalidate the pointer from getenv. A null
        // result becomes an empty string, since std::string cannot be built from null.
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        home_ = fs::temp_directory_path() / ("pelora-home-" + std::to_string(::getpid()));
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", old_home_.c_str(), 1);
        fs::remove_all(home_);
    }
    fs::path file() const { return home_ / ".config" / "PeloraVPN" / "internet-settings.json"; }
    fs::path home_;
    std::string old_home_;
};

TEST_F(FileSettings, RoundTripsAndNeverSetIsAbsent) {
    auto s = make_internet_settings();
    // With no file yet, a read reports absence as nullopt, not as zero, an empty string or an
    // error.
    EXPECT_EQ(s->read_dword("ProxyEnable"), std::nullopt);
    EXPECT_EQ(s->read_string("ProxyServer"), std::nullopt);
    s->write_dword("ProxyEnable", 1);
    s->write_string("ProxyServer", "http=1.2.3.4:80");
    auto again = make_internet_settings();
    EXPECT_EQ(again->read_dword("ProxyEnable"), 1u);
    EXPECT_EQ(again->read_string("ProxyServer"), "http=1.2.3.4:80");
    EXPECT_EQ(again->read_string("ProxyOverride"), std::nullopt);
    std::ifstream in(file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"ProxyEnable": 1, "ProxyServer": "http=1.2.3.4:80"})");
}

TEST_F(FileSettings, DeleteRemovesTheKeyAndToleratesAbsence) {
    auto s = make_internet_settings();
    s->delete_value("ProxyServer");  // nothing there, no file yet
    // A stored 0 differs from an absent value: it must still be in the file at the end, after the
    // other key is deleted.
    s->write_dword("ProxyEnable", 0);
    s->write_string("ProxyServer", "x:1");
    s->delete_value("ProxyServer");
    EXPECT_EQ(make_internet_settings()->read_string("ProxyServer"), std::nullopt);
    std::ifstream in(file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"ProxyEnable": 0})");
}

TEST_F(FileSettings, DamagedFileIsReportedAndKept) {
    fs::create_directories(file().parent_path());
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // anything reads it.
    std::ofstream(file()) << "{not json";
    auto s = make_internet_settings();
    EXPECT_THROW(s->read_dword("ProxyEnable"), SettingsError);
    // Changing one value means keeping the others, which cannot be read here. Write and delete
    // therefore have to fail too, leaving the bytes as they were.
    EXPECT_THROW(s->write_dword("ProxyEnable", 0), SettingsError);
    EXPECT_THROW(s->delete_value("ProxyEnable"), SettingsError);
    std::ifstream in(file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{not json");
}

}  // namespace

// The entries keep their whole state; only listed ones can be written, and a LAN entry put back
// to its default leaves the file as it was without one.
TEST_F(FileSettings, EntriesRoundTripAndTheDefaultLanLeavesNoTrace) {
    using client::platform::ConnectionProxy;
    auto s = make_internet_settings();
    s->write_dword("ProxyEnable", 0);
    EXPECT_EQ(s->read_connection(""), ConnectionProxy{});
    EXPECT_TRUE(s->connection_names().empty());
    EXPECT_THROW(s->write_connection("宽带连接", {}), SettingsError);

    const ConnectionProxy lan{0x0d, "", "", "http://wpad/proxy.pac", 1};
    s->write_connection("", lan);
    EXPECT_EQ(make_internet_settings()->read_connection(""), lan);
    s->write_connection("", {});
    std::ifstream in(file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"ProxyEnable": 0})");
}
