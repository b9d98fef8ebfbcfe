#include "client/connect/system_proxy.h"

#include <gtest/gtest.h>

#include "client/proxy/proxy_error.h"
#include "support/wininet_bypass.h"

namespace {

using client::platform::MemoryInternetSettings;
using namespace client::proxy;

TEST(SystemProxy, ServerText) {
    EXPECT_EQ(PROXY_SERVER, "http=127.0.0.1:17891;https=127.0.0.1:17891;socks=127.0.0.1:17890");
}

// Hosts of the user's own networks (loopback, every private and link-local range, plain names)
// never reach the tunnel; everything else does.
TEST(SystemProxy, BypassListKeepsLocalNetworksOffTheTunnel) {
    const std::pair<const char*, bool> hosts[] = {
        {"localhost", true},      {"LOCALHOST", true},      {"127.0.0.1", true},
        {"[::1]", true},          {"intranet", true},       {"10.1.2.3", true},
        {"192.168.1.1", true},    {"172.16.0.5", true},     {"172.20.1.1", true},
        {"172.31.255.254", true}, {"169.254.10.20", true},  {"172.15.0.1", false},
        {"172.32.0.1", false},    {"1.72.16.5", false},     {"8.8.8.8", false},
        {"example.com", false},   {"[2001:db8::1]", false}, {"192.169.0.1", false},
    };
    for (const auto& [host, bypassed] : hosts)
        EXPECT_EQ(test_support::wininet_bypasses(PROXY_BYPASS, host), bypassed) << host;
}

TEST(SystemProxy, ReadDefaultsAndWriteNeverDeletes) {
    MemoryInternetSettings s;
    EXPECT_EQ(read_proxy_settings(s), (ProxySettings{0, "", ""}));
    write_proxy_settings(s, 1, PROXY_SERVER, PROXY_BYPASS);
    // Empty server text and the omitted bypass leave the stored values alone, so only the enable
    // flag drops to 0.
    write_proxy_settings(s, 0, "");
    EXPECT_EQ(read_proxy_settings(s), (ProxySettings{0, PROXY_SERVER, PROXY_BYPASS}));
    EXPECT_EQ(s.notify_count, 2);
}

// Restoring leaves exactly what was stored, removing values we added.
TEST(SystemProxy, RestorePutsBackPresenceAndAbsence) {
    // An empty optional means the value is absent, which differs from 0 or empty text; the last
    // case therefore needs all three values removed.
    const StoredProxySettings cases[] = {
        {1u, "corp-proxy:3128", "<local>"},
        {0u, std::nullopt, "<local>"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& stored : cases) {
        MemoryInternetSettings s;
        write_proxy_settings(s, 1, PROXY_SERVER, PROXY_BYPASS);
        restore_proxy_settings(s, stored);
        EXPECT_EQ(read_stored_proxy_settings(s), stored) << stored.server.value_or("(none)");
        // One notification comes from the write and one from the restore, however many values
        // changed.
        EXPECT_EQ(s.notify_count, 2);
    }
}

TEST(SystemProxy, FailuresBecomeProxyErrors) {
    MemoryInternetSettings s;
    s.fail_write = true;
    EXPECT_THROW(write_proxy_settings(s, 1, "x"), ProxyError);
    // With every field absent, restoring has only removals to do, and those must report failure
    // too.
    EXPECT_THROW(restore_proxy_settings(s, {}), ProxyError);
    s.fail_open = true;
    EXPECT_THROW(read_proxy_settings(s), ProxyError);
}

TEST(SystemProxy, ClearStaleProxyTable) {
    struct Case {
        std::uint32_t enable;
        std::string server;
        bool cleared;
    };
    const Case cases[] = {
        {1, PROXY_SERVER, true},
        {1, "socks=127.0.0.1:178901", true},  // part of a longer number still counts
        {1, "http=10.0.0.1:17891", true},
        {1, "http=proxy.corp:8080;https=proxy.corp:8080", false},
        {0, PROXY_SERVER, false},  // off: never written
    };
    for (const auto& c : cases) {
        MemoryInternetSettings s;
        s.write_dword("ProxyEnable", c.enable);
        s.write_string("ProxyServer", c.server);
        s.write_string("ProxyOverride", "ovr");
        // Taken after seeding, so the difference below counts only what the clearing writes: one
        // write, the enable flag.
        const int writes = s.write_count;
        clear_stale_proxy(s);
        auto now = read_proxy_settings(s);
        EXPECT_EQ(now.enable, c.cleared ? 0u : c.enable) << c.server;
        EXPECT_EQ(now.server, c.server);
        EXPECT_EQ(now.override, "ovr");
        EXPECT_EQ(s.write_count, writes + (c.cleared ? 1 : 0)) << c.server;
    }
    MemoryInternetSettings broken;
    broken.fail_open = true;
    clear_stale_proxy(broken);  // swallowed
}

}  // namespace

// The start-up reset also switches off the entries an earlier run pointed at us, keeping their
// texts; with values that are not ours it looks at no entry at all.
TEST(SystemProxy, ClearStaleProxySwitchesOffOurEntries) {
    using client::platform::ConnectionProxy;
    const ConnectionProxy ours_on{0x03, PROXY_SERVER, PROXY_BYPASS, "http://wpad/proxy.pac", 1};
    const ConnectionProxy ours_off{0x01, PROXY_SERVER, PROXY_BYPASS, "http://wpad/proxy.pac", 1};
    const ConnectionProxy users{0x03, "corp:3128", "", "", 0};
    for (const bool values_ours : {true, false}) {
        SCOPED_TRACE(values_ours);
        MemoryInternetSettings s;
        s.lan_writes_values = false;
        s.write_connection("", ours_on);
        s.add_entry("宽带连接", ours_on);
        s.add_entry("Office", users);
        s.write_dword("ProxyEnable", 1);
        s.write_string("ProxyServer", values_ours ? PROXY_SERVER : "corp:3128");
        clear_stale_proxy(s);
        const auto after = s.snapshot();
        EXPECT_EQ(after.connections.at(""), values_ours ? ours_off : ours_on);
        EXPECT_EQ(after.connections.at("宽带连接"), values_ours ? ours_off : ours_on);
        EXPECT_EQ(after.connections.at("Office"), users);
        EXPECT_EQ(after.dwords.at("ProxyEnable"), values_ours ? 0u : 1u);
    }
}
