/*
 * Exercises the registry-backed settings object on a key of the tests' own and checks it from
 * three sides: through the object itself, through raw registry calls and through the reg program.
 * Most tests use the fixture's settings, built without a connection object; the one about
 * auto-detection builds further settings on the same key and hands each a fake live state to look
 * into. The fixture deletes the key tree after its tests, so that values written by one do not
 * show up in the next. The last test reads the real WinINet state and changes nothing.
 */
#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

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
// The same key as reg.exe spells it, in UTF-8. It is built from KEY while the program starts, so
// it has to stay below KEY in this file.
const std::string KEY_TEXT = "HKCU\\" + to_utf8(KEY);

// The type as it is stored. Without RRF_NOEXPAND an expandable string would be expanded and
// reported as plain REG_SZ, and the type checks could not tell the two apart. The status is not
// looked at; type starts as REG_NONE so that it is never read uninitialised.
DWORD raw_type(const std::wstring& name) {
    DWORD type = REG_NONE;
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
        // The last line may lack its newline; end then becomes the text's size and start passes it
        // below, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        std::string collapsed;
        // Starting as true drops the leading blanks, since a blank is skipped whenever another
        // blank or the start of the line came before it. "    ProxyEnable    REG_DWORD    0x1"
        // thus becomes "ProxyEnable REG_DWORD 0x1".
        bool blank = true;
        for (char c : line) {
            const bool space = c == ' ' || c == '\t';
            if (space && blank) continue;
            collapsed += space ? ' ' : c;
            blank = space;
        }
        while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
        // The added blank makes this match the whole name: a line for "ProxyServerX" is not taken
        // for "ProxyServer". The line that names the key does not begin with the value's name and
        // is passed over too.
        if (collapsed.rfind(name + " ", 0) == 0) return collapsed;
        start = end + 1;
    }
    // This text equals no expected line, so the caller's comparison fails and prints what reg
    // wrote on both streams.
    return "(no line for " + name + " in: " + text + result.err + ")";
}

// Plays WinINet's live per-connection state.
class FakeConnection : public ConnectionOptions {
  public:
    explicit FakeConnection(ConnectionState state) : state_(std::move(state)) {}
    // The fake has a state from its construction on, so the empty answer that the interface allows
    // does not occur in these tests.
    std::optional<ConnectionState> read() override { return state_; }
    void apply(const ConnectionState& state) override { state_ = state; }
    ConnectionState state() const { return state_; }

  private:
    ConnectionState state_;
};

// Fixture whose settings object works on the test key alone: nullptr stands where a
// ConnectionOptions could be passed.
class InternetSettingsWin : public ::testing::Test {
  protected:
    // Deletes the parent of the per-process key, so the key goes with everything below that
    // parent. The result is ignored because a test may have left nothing there.
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\PeloraVPN-tests"); }

    std::unique_ptr<InternetSettings> settings = make_registry_internet_settings(KEY, nullptr);
    std::unique_ptr<ProcessRunner> runner = make_process_runner();
};

// Writes all three values, then reads them back through the object, by raw type and through
// another process.
TEST_F(InternetSettingsWin, RoundTripThroughTheKey) {
    const std::string server = "http=127.0.0.1:17891;https=127.0.0.1:17891;socks=127.0.0.1:17890";
    // The Chinese entry makes the text cross from UTF-8 to the registry's UTF-16 and back, which
    // ASCII alone would not prove.
    const std::string bypass = "localhost;127.*;10.*;192.168.*;<local>;代理.example";
    settings->write_dword("ProxyEnable", 1);
    settings->write_string("ProxyServer", server);
    settings->write_string("ProxyOverride", bypass);
    settings->notify();

    EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
    EXPECT_EQ(settings->read_string("ProxyServer"), server);
    EXPECT_EQ(settings->read_string("ProxyOverride"), bypass);
    EXPECT_EQ(raw_type(L"ProxyEnable"), static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(raw_type(L"ProxyServer"), static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw_type(L"ProxyOverride"), static_cast<DWORD>(REG_SZ));

    // Another program sees the same values.
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x1");
    // ProxyOverride is left out of this comparison: its Chinese entry would depend on the code
    // page in which reg.exe writes.
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + server);

    // Switching the proxy off must change the one number only; the server text stays in the key,
    // as the last check shows.
    settings->write_dword("ProxyEnable", 0);
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 0u);
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x0");
    EXPECT_EQ(settings->read_string("ProxyServer"), server);
}

// The opposite direction: reg.exe creates the key and its values, and the settings object has to
// read what it did not write itself.
TEST_F(InternetSettingsWin, ValuesSetByOthersAreRead) {
    runner->run({"reg", "add", KEY_TEXT, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                 "socks=10.0.0.1:1080", "/f"});
    runner->run({"reg", "add", KEY_TEXT, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
    EXPECT_EQ(settings->read_string("ProxyServer"), "socks=10.0.0.1:1080");
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
}

TEST_F(InternetSettingsWin, MissingOrOddValuesReadAsNotSet) {
    settings->write_dword("ProxyEnable", 0);  // creates the key
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, KEY.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegDeleteValueW(key, L"PeloraTestMissing");
    const wchar_t text[] = L"1";
    // The size is in bytes and includes the terminating zero, as REG_SZ data should: two wide
    // characters, 4 bytes.
    RegSetValueExW(key, L"PeloraTestOddType", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   sizeof text);
    RegCloseKey(key);

    EXPECT_EQ(settings->read_dword("PeloraTestMissing"), std::nullopt);
    EXPECT_EQ(settings->read_string("PeloraTestMissing"), std::nullopt);
    // The text "1" is not converted to a number: a value of another type counts as not set, while
    // the same value reads normally as a string.
    EXPECT_EQ(settings->read_dword("PeloraTestOddType"), std::nullopt);
    EXPECT_EQ(settings->read_string("PeloraTestOddType"), "1");
}

TEST_F(InternetSettingsWin, LongTextsSurvive) {
    // Each entry carries the length reached so far ("host-0;host-7;host-14;"), so a cut, lost or
    // repeated stretch would show in the comparison. The loop stops with the first entry that
    // reaches 5000 characters.
    std::string long_text;
    while (long_text.size() < 5000) long_text += "host-" + std::to_string(long_text.size()) + ";";
    settings->write_string("ProxyOverride", long_text);
    EXPECT_EQ(settings->read_string("ProxyOverride"), long_text);
}

// Leaves our proxy switched on as an interrupted run would, then checks that the clean-up sets
// ProxyEnable to 0 and keeps the server and bypass texts.
TEST_F(InternetSettingsWin, StaleProxyOfAnEarlierRunIsSwitchedOff) {
    proxy::write_proxy_settings(*settings, 1, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + proxy::PROXY_SERVER);
    proxy::clear_stale_proxy(*settings);
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x0");
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + proxy::PROXY_SERVER);
    EXPECT_EQ(reg_query_line(*runner, "ProxyOverride"),
              std::string("ProxyOverride REG_SZ ") + proxy::PROXY_BYPASS);
}

// Goes through connect, disconnect and a start after an interrupted run for three kinds of user,
// and compares the live connection state at each stage.
TEST_F(InternetSettingsWin, AutoDetectionAndPacOfTheUserComeBack) {
    const DWORD direct = PROXY_TYPE_DIRECT, manual = PROXY_TYPE_PROXY,
                detect = PROXY_TYPE_AUTO_DETECT, pac = PROXY_TYPE_AUTO_PROXY_URL;
    const std::wstring ours = to_wide(proxy::PROXY_SERVER);
    const std::wstring bypass = to_wide(proxy::PROXY_BYPASS);
    // user is what the registry key holds before connecting, before is the live state of the
    // connection at that moment; the two have to describe the same user.
    const struct {
        const char* name;
        ProxyValues user;
        ConnectionState before;
    } cases[] = {
        {"proxy off, auto-detection and a PAC address",
         {0, L"", L""},
         {direct | detect | pac, L"", L"", L"http://wpad.example/proxy.pac"}},
        {"own proxy on with auto-detection",
         {1, L"10.0.0.1:8080", L"<local>"},
         {direct | manual | detect, L"10.0.0.1:8080", L"<local>", L""}},
        {"nothing set", {0, L"", L""}, {direct, L"", L"", L""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh key, because an empty server or bypass means here that the value
        // does not exist, and the previous case left ours behind.
        RegDeleteTreeW(HKEY_CURRENT_USER, KEY.c_str());
        // The fixture's object writes the user's values, so the fake's state is not touched by the
        // preparation.
        settings->write_dword("ProxyEnable", c.user.enable);
        if (!c.user.server.empty()) settings->write_string("ProxyServer", to_utf8(c.user.server));
        if (!c.user.bypass.empty()) settings->write_string("ProxyOverride", to_utf8(c.user.bypass));

        auto fake = std::make_unique<FakeConnection>(c.before);
        // Ownership moves into the settings object on the next line; this pointer is only for
        // looking, and is valid as long as connected lives.
        FakeConnection* live = fake.get();
        auto connected = make_registry_internet_settings(KEY, std::move(fake));
        // As the proxy manager connects: save, point at the local ports, notify.
        const auto saved = proxy::read_proxy_settings(*connected);
        // Has to follow the read above: the other way round, our own address would be saved as the
        // user's and restored on disconnect.
        proxy::write_proxy_settings(*connected, 1, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
        EXPECT_EQ(live->state().flags, direct | manual);  // nothing takes precedence over ours
        EXPECT_EQ(live->state().server, ours);
        EXPECT_EQ(live->state().bypass, bypass);

        // And disconnects: the user's values, flags and PAC address are back.
        proxy::write_proxy_settings(*connected, saved.enable, saved.server, saved.override);
        ConnectionState want = c.before;
        want.server = c.user.server.empty() ? ours : c.user.server;  // written values stay
        want.bypass = c.user.bypass.empty() ? bypass : c.user.bypass;
        EXPECT_EQ(live->state(), want);

        // A run that ended while connected is switched off at the next start: the flags found
        // lose the manual proxy only.
        proxy::write_proxy_settings(*connected, 1, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
        // The next start finds the live state as the interrupted run left it, and its new settings
        // object knows nothing of the flags seen at connect.
        auto next_fake = std::make_unique<FakeConnection>(live->state());
        FakeConnection* next_live = next_fake.get();
        auto next_start = make_registry_internet_settings(KEY, std::move(next_fake));
        proxy::clear_stale_proxy(*next_start);
        // direct | manual was found, so direct alone remains in all three cases, whatever flags
        // the case began with.
        EXPECT_EQ(next_live->state().flags, direct);
    }
}

TEST(ConnectionStateWin, WinInetAnswersForTheLanConnection) {
    // Read only: the live state is the user's.
    const auto state = wininet_connection_options()->read();
    // An assertion, not an expectation, since the next line dereferences state.
    ASSERT_TRUE(state);
    EXPECT_NE(state->flags & PROXY_TYPE_DIRECT, 0u);
}

}  // namespace
}  // namespace client::platform
