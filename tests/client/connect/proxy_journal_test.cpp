/*
 * Checks the journal that holds the user's proxy values while the client's own are set, and the
 * start-up step that acts on it. Each recovery case fills in-memory settings and a file in a
 * scratch folder, calls recover_proxy_at_start, and compares the reported step, the settings left
 * behind and what became of the file. Missing values are told apart from empty ones throughout,
 * because a restore has to remove what the user never had.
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

// An absent value is not written, so it stays missing instead of becoming empty text. Nothing is
// removed either, so the settings passed in must be fresh.
void put(MemoryInternetSettings& s, const StoredProxySettings& values) {
    if (values.enable) s.write_dword("ProxyEnable", *values.enable);
    if (values.server) s.write_string("ProxyServer", *values.server);
    if (values.override) s.write_string("ProxyOverride", *values.override);
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ProxyJournal, RoundTripsAbsentValuesAsAbsent) {
    test_support::ScratchDir dir;
    const auto file = dir.path() / "proxy-journal.json";
    EXPECT_EQ(read_proxy_journal(file), std::nullopt);
    const ProxyJournal journal{USERS, OURS, 4242};
    write_proxy_journal(file, journal);
    EXPECT_EQ(read_proxy_journal(file), journal);
    // USERS has no bypass list, so the saved object has no ProxyOverride key. An empty text there
    // would come back as a value the user never set.
    EXPECT_EQ(text_of(file), R"({"saved": {"ProxyEnable": 1, "ProxyServer": "corp-proxy:3128"}, )"
                             R"("server": ")" +
                                 OURS + R"(", "pid": 4242})");
    remove_proxy_journal(file);
    EXPECT_FALSE(fs::exists(file));
}

// The start-up step: what the journal says, what the settings hold now, and what must follow.
TEST(ProxyJournal, StartUpRules) {
    const StoredProxySettings ours_on{1u, OURS, std::string(PROXY_BYPASS)};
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
    // With a readable journal, the server text decides: if the settings still hold the journal's
    // server, the saved values return, even when the switch is already off; otherwise they are
    // left alone and the journal is dropped. Without a journal, our server is only switched off,
    // so 1 becomes 0 while server and bypass list stay. A damaged journal is treated like a
    // missing one, but its file is kept under another name.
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
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the recovery reads it.
        if (c.journal) std::ofstream(file) << *c.journal;
        MemoryInternetSettings settings;
        put(settings, c.now);

        const auto result = recover_proxy_at_start(settings, file);
        EXPECT_EQ(result.step, c.step) << result.message;
        EXPECT_EQ(read_stored_proxy_settings(settings), c.after);
        EXPECT_FALSE(fs::exists(file));
        auto aside = file;
        // Appending with += extends the file name itself to proxy-journal.json.damaged, where /=
        // would name an entry inside it.
        aside += ".damaged";
        EXPECT_EQ(fs::exists(aside), c.set_aside);
        if (c.set_aside) {
            EXPECT_EQ(text_of(aside), *c.journal);
            EXPECT_NE(result.message.find("已损坏"), std::string::npos) << result.message;
        }
        // A restore, a drop and a damaged journal each come with a message; a start without a
        // journal stays silent, even if it switched our proxy off.
        EXPECT_EQ(result.message.empty(),
                  c.step == StartupProxyStep::stale_cleared && !c.set_aside);
    }
}

// Settings that cannot be read or written: the journal stays for the next start.
TEST(ProxyJournal, UnusableSettingsKeepTheJournal) {
    for (const bool fail_open : {true, false}) {
        test_support::ScratchDir dir;
        const auto file = dir.path() / "proxy-journal.json";
        write_proxy_journal(file, {USERS, OURS, 7});
        MemoryInternetSettings settings;
        put(settings, {1u, OURS, std::nullopt});
        // The first round fails on opening the settings, the second on writing them. The server is
        // ours in both, so there is a restore to be done.
        settings.fail_open = fail_open;
        settings.fail_write = !fail_open;
        EXPECT_EQ(recover_proxy_at_start(settings, file).step, StartupProxyStep::kept);
        EXPECT_TRUE(fs::exists(file));
        // The second attempt has only the kept journal to go by, so it shows that the failed one
        // lost none of the user's values.
        settings.fail_open = settings.fail_write = false;
        EXPECT_EQ(recover_proxy_at_start(settings, file).step, StartupProxyStep::restored);
        EXPECT_EQ(read_stored_proxy_settings(settings), USERS);
    }
}

}  // namespace
