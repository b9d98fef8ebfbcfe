#include <windows.h>

#include <gtest/gtest.h>

#include "client/connect/system_proxy.h"
#include "client/platform/internet_settings.h"

namespace client::platform {
namespace {

LSTATUS query(const wchar_t* name) {
    return RegGetValueW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", name,
                        RRF_RT_ANY, nullptr, nullptr, nullptr);
}

// Restoring a user who had no bypass list removes ours from the real key; removing what is not
// there is no error.
TEST(InternetSettingsDeleteWin, RestoreRemovesValuesThatDidNotExist) {
    auto settings = make_internet_settings();
    const auto before = proxy::read_stored_proxy_settings(*settings);

    proxy::write_proxy_settings(*settings, 1, proxy::PROXY_SERVER, proxy::PROXY_BYPASS);
    const proxy::StoredProxySettings users{1u, "corp-proxy:3128", std::nullopt};
    proxy::restore_proxy_settings(*settings, users);
    EXPECT_EQ(proxy::read_stored_proxy_settings(*settings), users);
    EXPECT_EQ(query(L"ProxyOverride"), ERROR_FILE_NOT_FOUND);
    EXPECT_NO_THROW(settings->delete_value("ProxyOverride"));

    proxy::restore_proxy_settings(*settings, before);
    EXPECT_EQ(proxy::read_stored_proxy_settings(*settings), before);
}

}  // namespace
}  // namespace client::platform
