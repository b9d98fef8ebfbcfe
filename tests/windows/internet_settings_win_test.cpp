/*
 * Runs the proxy settings code against a registry key named after the process id, and looks at the
 * outcome from outside as well: raw_type asks the registry for a value's type and reg_query_line
 * reads it through reg.exe. FakeConnections stands in for WinINet, with its entries held in a
 * shared object, so a second settings object can carry on where a killed run left off. Two last
 * tests use WinINet itself; the one that changes real settings is skipped outside Wine.
 */
#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/connect/proxy_journal.h"
#include "client/connect/system_proxy.h"
#include "client/platform/internet_settings.h"
#include "client/platform/internet_settings_win.h"
#include "client/platform/process_runner.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

// A key of the tests' own, never the user's real proxy settings.
const std::wstring KEY = L"Software\\PeloraVPN-tests\\" + std::to_wstring(GetCurrentProcessId()) +
                         L"\\Internet Settings";
// The same key as reg.exe spells it, so that both ways of reading meet the same values.
const std::string KEY_TEXT = "HKCU\\" + to_utf8(KEY);

DWORD raw_type(const std::wstring& name) {
    DWORD type = REG_NONE;
    // The result is ignored on purpose: for a missing value type keeps REG_NONE, which the tests
    // read as "not there". RRF_NOEXPAND leaves a REG_EXPAND_SZ value unexpanded.
    RegGetValueW(HKEY_CURRENT_USER, KEY.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                 nullptr, nullptr);
    return type;
}

// The line of `reg query KEY /v NAME` that names the value, with its blanks collapsed.
std::string reg_query_line(ProcessRunner& runner, const std::string& name) {
    const auto result = runner.run({"reg", "query", KEY_TEXT, "/v", name});
    std::string text = result.out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        std::string collapsed;
        // Starting as if after a blank drops the indent, and later runs of blanks shrink to one: "
        // ProxyEnable    REG_DWORD    0x1" becomes "ProxyEnable REG_DWORD 0x1".
        bool blank = true;
        for (char c : line) {
            const bool space = c == ' ' || c == '\t';
            if (space && blank) continue;
            collapsed += space ? ' ' : c;
            blank = space;
        }
        while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
        // The added space demands the whole name, so a longer name that merely begins with it does
        // not match; rfind from position 0 looks at the start of the line only.
        if (collapsed.rfind(name + " ", 0) == 0) return collapsed;
        start = end + 1;
    }
    // This text equals none of the expected lines, so the comparison fails and shows what reg.exe
    // answered.
    return "(no line for " + name + " in: " + text + result.err + ")";
}

// Plays WinINet's per-connection states over the test's key: like WinINet, writing the LAN entry
// rewrites the key's values. The entries outlive the settings object, as they outlive a process.
struct Entries {
    // The empty name is the LAN entry. It is there from the start, so at("") finds it.
    std::map<std::string, ConnectionProxy> states{{"", ConnectionProxy{}}};
};

class FakeConnections : public ConnectionOptions {
  public:
    explicit FakeConnections(std::shared_ptr<Entries> entries) : entries_(std::move(entries)) {}
    // Gives the named connections only; callers reach the LAN entry through the empty name.
    std::vector<std::string> names() override {
        std::vector<std::string> out;
        for (const auto& [name, state] : entries_->states)
            if (!name.empty()) out.push_back(name);
        return out;
    }
    ConnectionProxy read(const std::string& name) override { return entries_->states.at(name); }
    void apply(const std::string& name, const ConnectionProxy& state) override {
        // at() throws for an unknown name instead of quietly adding an entry that no test set up.
        entries_->states.at(name) = state;
        // Only the LAN entry is mirrored in the key; a dial-up entry lives in the map alone.
        if (!name.empty()) return;
        // This settings object is given no connection options, so its writes cannot come back into
        // this apply.
        auto values = make_registry_internet_settings(KEY, nullptr);
        values->write_dword("ProxyEnable", (state.flags & PROXY_MANUAL) ? 1 : 0);
        // An empty server is still written, as an empty string, while an empty bypass list below
        // leaves ProxyOverride as it was. A restore that applies the LAN entry must therefore
        // remove such values afterwards to leave the key as it found it.
        values->write_string("ProxyServer", state.server);
        if (!state.bypass.empty()) values->write_string("ProxyOverride", state.bypass);
        if (state.autoconfig_url.empty())
            values->delete_value("AutoConfigURL");
        else
            values->write_string("AutoConfigURL", state.autoconfig_url);
    }

  private:
    std::shared_ptr<Entries> entries_;
};

// Under Wine the prefix is the test run's own, so its real settings may be changed.
bool under_wine() {
    // Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the name
    // is enough and it need not be called.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

class InternetSettingsWin : public ::testing::Test {
  protected:
    // Deletes the parent key, and with it the keys of any other process id, so each test starts
    // without values. A test run in parallel by another process would lose its key here.
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\PeloraVPN-tests"); }

    std::unique_ptr<InternetSettings> settings = make_registry_internet_settings(KEY, nullptr);
    std::unique_ptr<ProcessRunner> runner = make_process_runner();
};

TEST_F(InternetSettingsWin, RoundTripThroughTheKey) {
    const std::string server = "http=127.0.0.1:17891;https=127.0.0.1:17891;socks=127.0.0.1:17890";
    // The list mixes wildcards, the <local> token and a name outside ASCII, so both the separators
    // and the conversion to UTF-16 and back are put to the test.
    const std::string bypass = "localhost;127.*;10.*;192.168.*;<local>;代理.example";
    settings->write_dword("ProxyEnable", 1);
    settings->write_string("ProxyServer", server);
    settings->write_string("ProxyOverride", bypass);
    settings->notify();

    EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
    EXPECT_EQ(settings->read_string("ProxyServer"), server);
    EXPECT_EQ(settings->read_string("ProxyOverride"), bypass);
    // Writer and reader could agree on a wrong type, so the types are asked of the registry
    // itself.
    EXPECT_EQ(raw_type(L"ProxyEnable"), static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(raw_type(L"ProxyServer"), static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw_type(L"ProxyOverride"), static_cast<DWORD>(REG_SZ));

    // Another program sees the same values.
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x1");
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + server);

    settings->write_dword("ProxyEnable", 0);
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 0u);
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x0");
    // Switching the proxy off touches ProxyEnable alone; the server text stays.
    EXPECT_EQ(settings->read_string("ProxyServer"), server);
}

TEST_F(InternetSettingsWin, ValuesSetByOthersAreRead) {
    // reg.exe does the writing, so reading is tested apart from our own writer. With /f it
    // overwrites without asking, which would otherwise wait for an answer.
    runner->run({"reg", "add", KEY_TEXT, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                 "socks=10.0.0.1:1080", "/f"});
    runner->run({"reg", "add", KEY_TEXT, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
    EXPECT_EQ(settings->read_string("ProxyServer"), "socks=10.0.0.1:1080");
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
}

TEST_F(InternetSettingsWin, MissingOrOddValuesReadAsNotSet) {
    settings->write_dword("ProxyEnable", 0);  // creates the key
    HKEY key = nullptr;
    // RegOpenKeyExW opens but never creates, hence the write above.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, KEY.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegDeleteValueW(key, L"PeloraTestMissing");
    const wchar_t text[] = L"1";
    // The size is in bytes and includes the closing null: two wide characters, 4 bytes.
    RegSetValueExW(key, L"PeloraTestOddType", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   sizeof text);
    RegCloseKey(key);

    EXPECT_EQ(settings->read_dword("PeloraTestMissing"), std::nullopt);
    EXPECT_EQ(settings->read_string("PeloraTestMissing"), std::nullopt);
    // A REG_SZ "1" is not turned into the number 1: the number reader treats the wrong type as not
    // set, while the string reader returns the text.
    EXPECT_EQ(settings->read_dword("PeloraTestOddType"), std::nullopt);
    EXPECT_EQ(settings->read_string("PeloraTestOddType"), "1");
}

TEST_F(InternetSettingsWin, LongTextsSurvive) {
    // Each piece carries the offset it starts at, "host-0;host-7;host-14;" and so on, so a text
    // cut short or pieced together wrongly cannot pass for the whole.
    std::string long_text;
    while (long_text.size() < 5000) long_text += "host-" + std::to_string(long_text.size()) + ";";
    settings->write_string("ProxyOverride", long_text);
    EXPECT_EQ(settings->read_string("ProxyOverride"), long_text);
}

TEST_F(InternetSettingsWin, StaleProxyOfAnEarlierRunIsSwitchedOff) {
    proxy::write_proxy_settings(*settings, 1, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + proxy::PROXY_SERVER);
    // Only the switch changes: ProxyEnable goes from 1 to 0, and the server and bypass list are
    // still there afterwards.
    proxy::clear_stale_proxy(*settings);
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x0");
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + proxy::PROXY_SERVER);
    EXPECT_EQ(reg_query_line(*runner, "ProxyOverride"),
              std::string("ProxyOverride REG_SZ ") + proxy::PROXY_BYPASS);
}

// A run killed while connected: the next start finds our settings and the journal, and gives
// back auto-detection with a PAC address (0x0d) and a dial-up entry, with no value that was not
// there before.
TEST_F(InternetSettingsWin, KilledRunsNextStartRestoresTheWholeState) {
    const std::string pac = "http://wpad.example/proxy.pac";
    auto entries = std::make_shared<Entries>();
    // 0x0d is 0x01 direct, 0x04 PAC address and 0x08 auto-detection; the manual proxy bit 0x02 is
    // clear.
    entries->states[""] = {0x0d, "", "", pac, 1};
    entries->states["宽带连接"] = {0x01, "", "", "", 0};
    settings->write_string("AutoConfigURL", pac);
    settings->write_dword("ProxyEnable", 0);
    // A copy of the entries, not of the pointer, since the run below changes the shared ones.
    const auto before = *entries;
    const auto journal = std::filesystem::temp_directory_path() /
                         ("pelora-journal-" + std::to_string(GetCurrentProcessId()) + ".json");
    {
        auto run = make_registry_internet_settings(KEY, std::make_unique<FakeConnections>(entries));
        // The state is read and the journal written before the proxy is pointed at us. The other
        // way round, the journal would hold our own settings as the user's.
        const proxy::ProxyJournal j{proxy::read_system_proxy(*run), proxy::PROXY_SERVER, 1};
        proxy::write_proxy_journal(journal, j);
        proxy::point_system_proxy(*run, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
        EXPECT_EQ(entries->states.at("宽带连接").flags, PROXY_DIRECT | PROXY_MANUAL);
        EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x1");
    }  // killed: nothing more runs
    // A new object stands for the next process: it gets the entries, the key and the journal, and
    // nothing from the first run's memory.
    auto next = make_registry_internet_settings(KEY, std::make_unique<FakeConnections>(entries));
    const auto result = proxy::recover_proxy_at_start(*next, journal);
    EXPECT_EQ(result.step, proxy::StartupProxyStep::restored) << result.message;
    EXPECT_EQ(entries->states, before.states);
    EXPECT_EQ(entries->states.at("").flags, 0x0du);
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x0");
    EXPECT_EQ(reg_query_line(*runner, "AutoConfigURL"), "AutoConfigURL REG_SZ " + pac);
    // REG_NONE means the value is missing. An empty ProxyServer would report REG_SZ and fail,
    // although it reads much like no server.
    EXPECT_EQ(raw_type(L"ProxyServer"), static_cast<DWORD>(REG_NONE));
    EXPECT_EQ(raw_type(L"ProxyOverride"), static_cast<DWORD>(REG_NONE));
    // The journal goes once it is used, so a later start finds nothing to restore.
    EXPECT_FALSE(std::filesystem::exists(journal));
}

// WinINet itself, on the Wine prefix's own settings: a connect and disconnect on a fresh key
// leave no value behind, and the LAN entry reads as before.
TEST(InternetSettingsWinInet, ConnectAndDisconnectOnAFreshKeyLeaveNothing) {
    if (!under_wine()) GTEST_SKIP() << "changes the user's real proxy settings";
    const std::wstring real = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    auto settings = make_internet_settings();
    // Makes the key fresh, so that "before" holds no values and the restore has to delete rather
    // than write back.
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"})
        settings->delete_value(name);
    const auto before = proxy::read_system_proxy(*settings);
    EXPECT_EQ(before.values, proxy::StoredProxySettings{});

    proxy::point_system_proxy(*settings, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
    const auto connected = proxy::read_system_proxy(*settings);
    EXPECT_EQ(connected.values.server, proxy::PROXY_SERVER);
    // Wine keeps only the HTTP part of a per-scheme server for the entry.
    EXPECT_NE(connected.connections.at("").server.find("127.0.0.1:17891"), std::string::npos);
    // PROXY_MANUAL is tested as a bit, since other flags may be set beside it.
    EXPECT_NE(connected.connections.at("").flags & PROXY_MANUAL, 0u);

    proxy::restore_system_proxy(*settings, before, proxy::PROXY_SERVER);
    // Looked at before anything reads the settings again: Wine's WinINet writes ProxyEnable = 0
    // whenever it reads a key without one.
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) {
        EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, real.c_str(), name, RRF_RT_ANY, nullptr, nullptr,
                               nullptr),
                  ERROR_FILE_NOT_FOUND)
            << to_utf8(name);
    }
    // Compares values and connection entries together, and comes last because this read may itself
    // write ProxyEnable.
    EXPECT_EQ(proxy::read_system_proxy(*settings), before);
}

TEST(InternetSettingsWinInet, AnswersForTheLanConnection) {
    // Read only: the live state is the user's.
    const auto state = wininet_connection_options()->read("");
    // The other flags depend on the machine, so only the direct bit is expected.
    EXPECT_NE(state.flags & PROXY_DIRECT, 0u);
    EXPECT_NO_THROW(wininet_connection_options()->names());
}

}  // namespace
}  // namespace client::platform
