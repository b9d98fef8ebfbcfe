#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "client/connect/system_proxy.h"
#include "client/platform/internet_settings.h"
#include "client/platform/process_runner.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

const wchar_t* const KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char* const KEY_TEXT =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One value of the real key, raw, so the test can put back what the user had.
struct SavedValue {
    std::wstring name;
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

SavedValue save(const std::wstring& name) {
    SavedValue v;
    v.name = name;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, KEY, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &v.type,
                     nullptr, &size) != ERROR_SUCCESS)
        return v;
    v.data.resize(size);
    v.present = RegGetValueW(HKEY_CURRENT_USER, KEY, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                             &v.type, v.data.data(), &size) == ERROR_SUCCESS;
    v.data.resize(size);
    return v;
}

void restore(const SavedValue& v) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KEY, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    if (v.present) {
        RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(),
                       static_cast<DWORD>(v.data.size()));
    } else {
        RegDeleteValueW(key, v.name.c_str());
    }
    RegCloseKey(key);
}

DWORD raw_type(const std::wstring& name) {
    DWORD type = REG_NONE;
    RegGetValueW(HKEY_CURRENT_USER, KEY, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                 nullptr);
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
        bool blank = true;
        for (char c : line) {
            const bool space = c == ' ' || c == '\t';
            if (space && blank) continue;
            collapsed += space ? ' ' : c;
            blank = space;
        }
        while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
        if (collapsed.rfind(name + " ", 0) == 0) return collapsed;
        start = end + 1;
    }
    return "(no line for " + name + " in: " + text + result.err + ")";
}

class InternetSettingsWin : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride",
                                    L"PeloraTestMissing", L"PeloraTestOddType"})
            saved_.push_back(save(name));
    }
    void TearDown() override {
        for (const auto& v : saved_) restore(v);
    }

    std::unique_ptr<InternetSettings> settings = make_internet_settings();
    std::unique_ptr<ProcessRunner> runner = make_process_runner();

  private:
    std::vector<SavedValue> saved_;
};

TEST_F(InternetSettingsWin, RoundTripThroughTheRealKey) {
    const std::string server = "http=127.0.0.1:17891;https=127.0.0.1:17891;socks=127.0.0.1:17890";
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
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + server);

    settings->write_dword("ProxyEnable", 0);
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 0u);
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x0");
    EXPECT_EQ(settings->read_string("ProxyServer"), server);
}

TEST_F(InternetSettingsWin, ValuesSetByOthersAreRead) {
    runner->run({"reg", "add", KEY_TEXT, "/v", "ProxyServer", "/t", "REG_SZ", "/d",
                 "socks=10.0.0.1:1080", "/f"});
    runner->run({"reg", "add", KEY_TEXT, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
    EXPECT_EQ(settings->read_string("ProxyServer"), "socks=10.0.0.1:1080");
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
}

TEST_F(InternetSettingsWin, MissingOrOddValuesReadAsNotSet) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, KEY, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegDeleteValueW(key, L"PeloraTestMissing");
    const wchar_t text[] = L"1";
    RegSetValueExW(key, L"PeloraTestOddType", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   sizeof text);
    RegCloseKey(key);

    EXPECT_EQ(settings->read_dword("PeloraTestMissing"), std::nullopt);
    EXPECT_EQ(settings->read_string("PeloraTestMissing"), std::nullopt);
    EXPECT_EQ(settings->read_dword("PeloraTestOddType"), std::nullopt);
    EXPECT_EQ(settings->read_string("PeloraTestOddType"), "1");
}

TEST_F(InternetSettingsWin, LongTextsSurvive) {
    std::string long_text;
    while (long_text.size() < 5000) long_text += "host-" + std::to_string(long_text.size()) + ";";
    settings->write_string("ProxyOverride", long_text);
    EXPECT_EQ(settings->read_string("ProxyOverride"), long_text);
}

TEST_F(InternetSettingsWin, StaleProxyOfAnEarlierRunIsSwitchedOff) {
    proxy::write_proxy_settings(*settings, 1, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + proxy::PROXY_SERVER);
    proxy::clear_stale_proxy(*settings);
    EXPECT_EQ(reg_query_line(*runner, "ProxyEnable"), "ProxyEnable REG_DWORD 0x0");
    EXPECT_EQ(reg_query_line(*runner, "ProxyServer"), "ProxyServer REG_SZ " + proxy::PROXY_SERVER);
    EXPECT_EQ(reg_query_line(*runner, "ProxyOverride"),
              std::string("ProxyOverride REG_SZ ") + proxy::PROXY_BYPASS);
}

}  // namespace
}  // namespace client::platform
