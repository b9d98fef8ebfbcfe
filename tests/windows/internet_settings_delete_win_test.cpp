#include <windows.h>

#include <gtest/gtest.h>

#include "client/connect/system_proxy.h"
#include "client/platform/internet_settings_win.h"

namespace client::platform {
namespace {

// A key of the test's own, never the user's real proxy settings.
const std::wstring ROOT =
    L"Software\\PeloraVPN-tests\\delete-" + std::to_wstring(GetCurrentProcessId());
const std::wstring KEY = ROOT + L"\\Internet Settings";

LSTATUS query(const wchar_t* name) {
    return RegGetValueW(HKEY_CURRENT_USER, KEY.c_str(), name, RRF_RT_ANY, nullptr, nullptr,
                        nullptr);
}

// Restoring a user who had no bypass list removes ours from the key; removing what is not there
// is no error, and neither is a key that does not exist.
TEST(InternetSettingsDeleteWin, RestoreRemovesValuesThatDidNotExist) {
    auto settings = make_registry_internet_settings(KEY, nullptr);
    EXPECT_NO_THROW(settings->delete_value("ProxyOverride"));

    proxy::write_proxy_settings(*settings, 1, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
    const proxy::StoredProxySettings users{1u, "corp-proxy:3128", std::nullopt};
    proxy::restore_proxy_settings(*settings, users);
    EXPECT_EQ(proxy::read_stored_proxy_settings(*settings), users);
    EXPECT_EQ(query(L"ProxyOverride"), ERROR_FILE_NOT_FOUND);
    EXPECT_NO_THROW(settings->delete_value("ProxyOverride"));

    RegDeleteTreeW(HKEY_CURRENT_USER, ROOT.c_str());
}

}  // namespace
}  // namespace client::platform
