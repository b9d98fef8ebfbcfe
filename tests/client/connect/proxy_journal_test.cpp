/*
 * Checks how the proxy journal is stored and how the start-up step uses it to give users their
 * system proxy settings back. The tests write a journal, through write_proxy_journal or as raw
 * text, fill a MemoryInternetSettings as a run might have left it, call recover_proxy_at_start,
 * then compare the step, the settings and the files. The outcome turns on whether the journal can
 * be read and whether the server text it names is still the one in the settings. An absent value
 * is kept apart from an empty one, because restoring an absent value means deleting it.
 */
#include "client/connect/proxy_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using client::platform::MemoryInternetSettings;
using namespace client::proxy;

const std::string OURS = proxy_server_text();
// The user's own proxy, without a bypass list of their own.
const StoredProxySettings USERS{1u, "corp-proxy:3128", std::nullopt};

// An absent field is skipped, not deleted, so the store ends up equal to `values` only if it held
// none of these names before. The PAC address is not written either; a test that needs it writes
// AutoConfigURL itself.
void put(MemoryInternetSettings& s, const StoredProxySettings& values) {
    if (values.enable) s.write_dword("ProxyEnable", *values.enable);
    if (values.server) s.write_string("ProxyServer", *values.server);
    if (values.override) s.write_string("ProxyOverride", *values.override);
}

// A file that cannot be opened gives an empty string, so a journal that was never written shows up
// as a text mismatch.
std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The LAN with auto-detection and a PAC address, and a dial-up entry of its own.
SystemProxyState full_state() {
    SystemProxyState s;
    // Server and bypass are absent here but empty strings in the LAN entry below, so a journal
    // that blurred the two would not compare equal.
    s.values = {0u, std::nullopt, std::nullopt, "http://wpad.example/proxy.pac"};
    s.connections[""] = {0x0d, "", "", "http://wpad.example/proxy.pac", 1};
    s.connections["宽带连接"] = {0x03, "dial:8080", "<local>", "", 0};
    return s;
}

TEST(ProxyJournal, RoundTripsAbsentValuesAsAbsent) {
    test_support::ScratchDir dir;
    const auto file = dir.path() / "proxy-journal.json";
    // Before the first connect there is no file, which must read as "no journal" and not throw
    // JournalError.
    EXPECT_EQ(read_proxy_journal(file), std::nullopt);
    const ProxyJournal journal{full_state(), OURS, 4242};
    write_proxy_journal(file, journal);
    EXPECT_EQ(read_proxy_journal(file), journal);
    // Pins the exact text, since a later version has to read what this one wrote. The absent
    // ProxyServer and ProxyOverride leave no key at all, while the LAN's empty server is written
    // as "", and its flags 0x0d appear as decimal 13.
    EXPECT_EQ(
        text_of(file),
        R"({"saved": {"ProxyEnable": 0, "AutoConfigURL": "http://wpad.example/proxy.pac"}, )"
        R"("connections": [{"name": "", "flags": 13, "server": "", "bypass": "", )"
        R"("autoconfig_url": "http://wpad.example/proxy.pac", "discovery": 1}, )"
        R"({"name": "\u5bbd\u5e26\u8fde\u63a5", "flags": 3, "server": "dial:8080", "bypass": "<local>", )"
        R"("autoconfig_url": "", "discovery": 0}], "server": ")" +
            OURS + R"(", "pid": 4242})");
    remove_proxy_journal(file);
    EXPECT_FALSE(fs::exists(file));
}

// Entries that cannot be what we wrote make the journal damaged, not half read.
TEST(ProxyJournal, DamagedEntriesAreRefused) {
    // Valid up to the open end, where each case adds its connections and the closing brace, so
    // only the connections can cause the refusal.
    const std::string head = R"({"saved": {}, "server": ")" + OURS + R"(", "pid": 7, )";
    const std::string lan = R"({"name": "", "flags": 1, "server": "", "bypass": "", )"
                            R"("autoconfig_url": "", "discovery": 0})";
    // In order: an object instead of a list, a list without the LAN, the LAN twice, and flags
    // given as text with the other fields missing.
    for (const std::string& connections : {
             std::string(R"("connections": {})"),
             std::string(R"("connections": [])"),  // no LAN entry
             R"("connections": [)" + lan + "," + lan + "]",
             std::string(R"("connections": [{"name": "", "flags": "1"}])"),
         }) {
        SCOPED_TRACE(connections);
        test_support::ScratchDir dir;
        const auto file = dir.path() / "proxy-journal.json";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the journal is read.
        std::ofstream(file) << head + connections + "}";
        EXPECT_THROW(read_proxy_journal(file), JournalError);
    }
}

// The earlier version wrote the three values and mirrored them onto the LAN entry only.
TEST(ProxyJournal, JournalOfTheEarlierVersionGivesBackItsValuesAndLan) {
    test_support::ScratchDir dir;
    const auto file = dir.path() / "proxy-journal.json";
    std::ofstream(file) << R"({"saved": {"ProxyEnable": 0}, "server": ")" + OURS +
                               R"(", "pid": 7})";
    MemoryInternetSettings settings;
    settings.lan_writes_values = false;
    put(settings, {1u, OURS, std::string(PROXY_BYPASS)});
    settings.write_string("AutoConfigURL", "http://wpad.example/proxy.pac");
    // The form being recovered has no connections list, so the LAN entry has to be worked out from
    // the three saved values.
    settings.write_connection(
        "", {0x03, OURS, PROXY_BYPASS, "http://wpad.example/proxy.pac", 0});  // as it left it
    settings.add_entry("VPN", {0x03, "vpn:1", "", "", 0});                    // never ours

    EXPECT_EQ(recover_proxy_at_start(settings, file).step, StartupProxyStep::restored);
    const auto after = settings.snapshot();
    EXPECT_EQ(
        read_stored_proxy_settings(settings),
        (StoredProxySettings{0u, std::nullopt, std::nullopt, "http://wpad.example/proxy.pac"}));
    // Flags go from 0x03 to 0x01 because the saved ProxyEnable is 0, and our server and bypass are
    // emptied. The PAC address stays although the journal does not mention it: in this form a
    // missing AutoConfigURL does not mean "delete".
    EXPECT_EQ(after.connections.at(""), (client::platform::ConnectionProxy{
                                            0x01, "", "", "http://wpad.example/proxy.pac", 0}));
    EXPECT_EQ(after.connections.at("VPN"),
              (client::platform::ConnectionProxy{0x03, "vpn:1", "", "", 0}));
}

// The start-up step: what the journal says (in the earlier version's form, which must go on
// working for users who upgrade while connected), what the settings hold now, and what follows.
TEST(ProxyJournal, StartUpRules) {
    const StoredProxySettings ours_on{1u, OURS, std::string(PROXY_BYPASS)};
    // ProxyOverride is left out on purpose: restoring from this must delete our bypass list, not
    // keep it.
    const std::string good = R"({"saved": {"ProxyEnable": 1, "ProxyServer": "corp-proxy:3128"}, )"
                             R"("server": ")" +
                             OURS + R"(", "pid": 7})";
    struct Case {
        const char* name;
        std::optional<std::string> journal;  // file text; none: no file
        StoredProxySettings now;
        StoredProxySettings after;
        StartupProxyStep step;
        bool set_aside = false;
    };
    // Ownership is judged by the server text, not by the switch: {0, OURS} is still restored,
    // while "other:8080" is left alone. A damaged journal is treated like none, so our proxy is
    // only switched off and its texts stay.
    const Case cases[] = {
        {"still ours: the user's values back, the missing one removed", good, ours_on, USERS,
         StartupProxyStep::restored},
        {"ours but switched off by a failed restore",
         good,
         {0u, OURS, std::string(PROXY_BYPASS)},
         USERS,
         StartupProxyStep::restored},
        {"the user had nothing at all",
         R"({"saved": {}, "server": ")" + OURS + R"(", "pid": 7})",
         ours_on,
         {},
         StartupProxyStep::restored},
        {"changed since: left alone",
         good,
         {1u, "other:8080", std::nullopt},
         {1u, "other:8080", std::nullopt},
         StartupProxyStep::dropped},
        {"server removed since: left alone",
         good,
         {0u, std::nullopt, std::nullopt},
         {0u, std::nullopt, std::nullopt},
         StartupProxyStep::dropped},
        {"no journal: the stale reset only switches off",
         std::nullopt,
         ours_on,
         {0u, OURS, std::string(PROXY_BYPASS)},
         StartupProxyStep::stale_cleared},
        {"no journal, the user's own proxy", std::nullopt, USERS, USERS,
         StartupProxyStep::stale_cleared},
        {"not JSON",
         std::string("{\"saved\": {"),
         ours_on,
         {0u, OURS, std::string(PROXY_BYPASS)},
         StartupProxyStep::stale_cleared,
         true},
        {"ProxyEnable no DWORD",
         R"({"saved": {"ProxyEnable": -1}, "server": ")" + OURS + R"(", "pid": 7})",
         ours_on,
         {0u, OURS, std::string(PROXY_BYPASS)},
         StartupProxyStep::stale_cleared,
         true},
        {"server empty", std::string(R"({"saved": {}, "server": "", "pid": 7})"), USERS, USERS,
         StartupProxyStep::stale_cleared, true},
        {"ProxyServer no text",
         R"({"saved": {"ProxyServer": 5}, "server": ")" + OURS + R"(", "pid": 7})", USERS, USERS,
         StartupProxyStep::stale_cleared, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir dir;
        const auto file = dir.path() / "proxy-journal.json";
        if (c.journal) std::ofstream(file) << *c.journal;
        MemoryInternetSettings settings;
        put(settings, c.now);

        const auto result = recover_proxy_at_start(settings, file);
        EXPECT_EQ(result.step, c.step) << result.message;
        EXPECT_EQ(read_stored_proxy_settings(settings), c.after);
        // Restored, dropped or set aside, the journal must be gone from its own path, or the next
        // start would act on it again.
        EXPECT_FALSE(fs::exists(file));
        auto aside = file;
        // Appends to the whole name, giving proxy-journal.json.damaged in the same folder.
        aside += ".damaged";
        EXPECT_EQ(fs::exists(aside), c.set_aside);
        if (c.set_aside) {
            EXPECT_EQ(text_of(aside), *c.journal);
            EXPECT_NE(result.message.find("已损坏"), std::string::npos) << result.message;
        }
        // The user is told about a restore, a dropped journal or a damaged one; a start without a
        // journal stays silent, even when it switched our proxy off.
        EXPECT_EQ(result.message.empty(),
                  c.step == StartupProxyStep::stale_cleared && !c.set_aside);
    }
}

// Settings that cannot be read or written: the journal stays for the next start.
TEST(ProxyJournal, UnusableSettingsKeepTheJournal) {
    for (const bool fail_open : {true, false}) {
        test_support::ScratchDir dir;
        const auto file = dir.path() / "proxy-journal.json";
        write_proxy_journal(file, {full_state(), OURS, 7});
        MemoryInternetSettings settings;
        put(settings, {1u, OURS, std::nullopt});
        settings.add_entry("宽带连接", {0x03, OURS, "", "", 0});
        // Set only after the store is filled, since the writes above would fail too. The first
        // pass fails on opening, the second on writing.
        settings.fail_open = fail_open;
        settings.fail_write = !fail_open;
        EXPECT_EQ(recover_proxy_at_start(settings, file).step, StartupProxyStep::kept);
        EXPECT_TRUE(fs::exists(file));
        settings.fail_open = settings.fail_write = false;
        // The same journal must still serve a second start once the settings work again, and bring
        // back the dial-up entry's own server as well as the LAN.
        EXPECT_EQ(recover_proxy_at_start(settings, file).step, StartupProxyStep::restored);
        EXPECT_EQ(read_system_proxy(settings), full_state());
    }
}

}  // namespace
