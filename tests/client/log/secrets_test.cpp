// Every kind of secret, through every way a line reaches the disk: none may arrive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/api/session_store.h"
#include "client/file_text.h"
#include "client/log/diagnostics_export.h"
#include "client/log/log.h"
#include "client/log/redact.h"
#include "client/paths.h"
#include "support/scratch_dir.h"
#include "support/zip_reader.h"

using client::log::SecretKind;
namespace fs = std::filesystem;

namespace {

struct Remember {
    SecretKind kind;
    std::string value;
};

struct SecretCase {
    const char* what;
    std::vector<Remember> remembered;  // what the program knew when it wrote the line
    std::vector<std::string> secrets;  // none of these may survive
    std::string line;
    std::string kept;  // what support still needs to read
};

const std::string WG_KEY = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string DEVICE = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";

std::vector<SecretCase> secret_cases() {
    const std::string escaped_password =
        nlohmann::json{{"email", "a@b.cn"}, {"password", "pa\"ss\\wörd"}}.dump();
    return {
        {"a server's answer quoting the session token",
         {{SecretKind::token, "tk_9f8e7d6c5b4a"}},
         {"tk_9f8e7d6c5b4a"},
         R"(请求失败（HTTP 401）：{"detail":"token tk_9f8e7d6c5b4a expired"})",
         "HTTP 401"},
        {"a remembered value that is itself a name",
         {{SecretKind::password, "token"}},
         {"QmFzZTY0VG9rZW4", "\"token\""},
         R"({"token":"QmFzZTY0VG9rZW4"})",
         "{\""},
        {"a remembered password with spaces after its name",
         {{SecretKind::password, "pa ss word"}},
         {"ss word"},
         "password=pa ss word rejected",
         "rejected"},
        {"a token in JSON the program never held",
         {},
         {"QmFzZTY0VG9rZW4"},
         R"({"token":"QmFzZTY0VG9rZW4","regionId":"overseas"})",
         "\"regionId\":\"overseas\""},
        {"a bearer header",
         {},
         {"abc.DEF-123_xyz"},
         "Authorization: Bearer abc.DEF-123_xyz",
         "Authorization"},
        {"the account password, JSON-escaped",
         {{SecretKind::password, "pa\"ss\\wörd"}},
         {"wörd", "pa\\\"ss"},
         "login request " + escaped_password,
         "login request"},
        {"a password after its name", {}, {"hunter2"}, "password=hunter2&remember=1", "remember=1"},
        {"an API key after its name", {}, {"k-77x"}, "api_key: k-77x; pass=k-77x", "api_key"},
        {"a short upstream password beside its name",
         {},
         {"q7z"},
         R"(proxyPassword: "q7z")",
         "proxyPassword"},
        {"SOCKS5 user and password in a URL",
         {},
         {"alice", "s0cks-pass"},
         "upstream socks5://alice:s0cks-pass@203.0.113.5:1080 refused",
         "203.0.113.5:1080 refused"},
        {"credentials in the user's own proxy setting",
         {},
         {"carol", "pw9x"},
         "ProxyServer=carol:pw9x@proxy.example.test:3128",
         "@proxy.example.test:3128"},
        {"remembered SOCKS5 credentials in an error text",
         {{SecretKind::username, "u_8841"}, {SecretKind::password, "Pr0xyPa55"}},
         {"u_8841", "Pr0xyPa55"},
         "SOCKS5 认证失败：u_8841 / Pr0xyPa55",
         "SOCKS5 认证失败"},
        {"the device id",
         {{SecretKind::device_id, DEVICE}},
         {DEVICE, "3f2b8c1e"},
         "device " + DEVICE + " over the limit",
         client::log::device_hash(DEVICE)},
        {"an id the program never held",
         {},
         {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
         "request 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d failed",
         "device#"},
        {"a WireGuard configuration",
         {},
         {WG_KEY, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
         "[Interface] PrivateKey = " + WG_KEY +
             " Address = 10.0.0.2/32 [Peer] PublicKey=xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
         "Address = 10.0.0.2/32"},
        {"a bare WireGuard key", {}, {WG_KEY}, "peer " + WG_KEY + " handshake", "handshake"},
        {"the user's e-mail",
         {},
         {"jane.doe"},
         "login ok for jane.doe@example.com",
         "j***@example.com"},
        {"a URL's query string",
         {},
         {"t0ken123", "overseas_9"},
         "GET https://api.example.com/vpn/config?regionId=overseas_9&sig=t0ken123 failed",
         "https://api.example.com/vpn/config?"},
        {"the WebSocket token in its URL",
         {},
         {"ZXlKaGJHY2lPaUpJVXpJ"},
         "wss://tunnel.example.com/ws?token=ZXlKaGJHY2lPaUpJVXpJ closed",
         "tunnel.example.com"},
        {"a long random token",
         {},
         {"a9F3kL0pQ7zX2mN8bV4cR6tY1uI5oP3s"},
         "unexpected answer a9F3kL0pQ7zX2mN8bV4cR6tY1uI5oP3s",
         "unexpected answer"},
    };
}

void expect_clean(const std::string& text, const std::string& where) {
    for (const auto& c : secret_cases())
        for (const auto& secret : c.secrets)
            EXPECT_EQ(text.find(secret), std::string::npos)
                << c.what << ": \"" << secret << "\" reached " << where;
}

struct SecretsTest : ::testing::Test {
    test_support::ScratchDir data;
    test_support::ScratchDir out;
    fs::path logs = data.path() / "logs";
    void SetUp() override {
        client::log::forget_secrets_for_testing();
        client::testing::set_data_dir_override(data.path());
    }
    void TearDown() override {
        client::log::stop();
        client::testing::set_data_dir_override({});
        client::log::forget_secrets_for_testing();
    }
};

}  // namespace

TEST_F(SecretsTest, EachKindIsReplacedAndWhatSupportNeedsStays) {
    for (const auto& c : secret_cases()) {
        client::log::forget_secrets_for_testing();
        for (const auto& r : c.remembered) client::log::remember_secret(r.kind, r.value);
        const std::string clean = client::log::redact(c.line);
        for (const auto& secret : c.secrets)
            EXPECT_EQ(clean.find(secret), std::string::npos) << c.what << ": " << clean;
        EXPECT_NE(clean.find(c.kept), std::string::npos) << c.what << ": " << clean;
    }
    // Plain event lines go through untouched.
    const std::string plain = "proxy up: local ports 17890/17891, upstream 127.0.0.1:8811";
    EXPECT_EQ(client::log::redact(plain), plain);
    EXPECT_EQ(client::log::redact("a\nb\rc"), "a b c");
}

TEST_F(SecretsTest, NoneReachesTheLogFilesOrTheExport) {
    ASSERT_TRUE(client::log::start({.folder = logs}));
    // The session and the device as the program stores them; the crash record of a run that
    // ended badly quotes lines too.
    client::api::save_session("tk_9f8e7d6c5b4a", "jane", "jane.doe@example.com");
    { std::ofstream(data.path() / "device_id") << DEVICE; }
    std::ofstream crash(data.path() / "crash-20261231-101500.txt");
    const client::log::Level levels[] = {client::log::Level::info, client::log::Level::warn,
                                         client::log::Level::error};
    int n = 0;
    for (const auto& c : secret_cases()) {
        for (const auto& r : c.remembered) client::log::remember_secret(r.kind, r.value);
        client::log::write(levels[n++ % 3], c.line);
        crash << c.line << "\n";
    }
    crash.close();
    ASSERT_TRUE(client::log::flush());

    std::string written;
    for (const auto& file : client::log::files(logs)) written += *client::read_file_text(file);
    EXPECT_NE(written.find("j***@example.com"), std::string::npos) << written;
    expect_clean(written, "the log file");

    const auto result = client::log::export_diagnostics({.target_dir = out.path()});
    const auto entries = test_support::read_zip(*client::read_file_text(result.file));
    ASSERT_TRUE(entries.count("crash/crash-20261231-101500.txt"));
    ASSERT_TRUE(entries.count("logs/PeloraVPN.log"));
    for (const auto& [name, content] : entries) expect_clean(content, "zip entry " + name);
    EXPECT_NE(entries.at("report.txt").find("account: j***@example.com"), std::string::npos);
    EXPECT_NE(entries.at("report.txt").find(client::log::device_hash(DEVICE)), std::string::npos);
}
