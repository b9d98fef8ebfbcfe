/*
 * Checks which method, path, query and body each API operation sends and how its failures reach
 * the caller. The tests start a server with serve(), run one operation and look at the first
 * request the server recorded. Reads and the VPN configuration pass errors on as ApiError, while
 * the content texts turn them into an empty string and logout() stays silent.
 */
#include "client/api/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "api_fixture.h"
#include "client/api/api_error.h"
#include "client/api/session_store.h"
#include "client/device.h"

namespace api_test {
namespace {

using namespace client::api;
using nlohmann::ordered_json;
using test_support::ScriptedReply;

using OperationsTest = ApiFixture;

TEST_F(OperationsTest, AccountBodiesKeepTheirKeyOrder) {
    const std::string device = R"("device_id": ")" + client::get_device_id() +
                               R"(", "device_type": "pc", "device_name": "\u7535\u8111")";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string path;
        std::string body;
    };
    // revoke_session_id is sent only when the caller names a session, and it comes last. A phone
    // number left out still goes out as an empty string.
    const Case cases[] = {
        {"login", [] { login("a@x.cn", "pw"); }, "/api/auth/login",
         R"({"email": "a@x.cn", "password": "pw", )" + device + "}"},
        {"login revoking", [] { login("a@x.cn", "pw", "s9"); }, "/api/auth/login",
         R"({"email": "a@x.cn", "password": "pw", )" + device + R"(, "revoke_session_id": "s9"})"},
        {"register", [] { register_account("用户", "a@x.cn", "pw"); }, "/api/auth/register",
         R"({"username": "\u7528\u6237", "email": "a@x.cn", "password": "pw", "phone": "", )" +
             device + "}"},
        {"register revoking", [] { register_account("u", "a@x.cn", "pw", "138", "s9"); },
         "/api/auth/register",
         R"({"username": "u", "email": "a@x.cn", "password": "pw", "phone": "138", )" + device +
             R"(, "revoke_session_id": "s9"})"},
        {"logout", [] { logout(); }, "/api/auth/logout", "{" + device + "}"},
        {"usage", [] { report_usage(1024, 2048, 30); }, "/api/usage/heartbeat",
         R"({"bytes_up": 1024, "bytes_down": 2048, "online_seconds": 30})"},
    };
    // Saved once for all rows. The replies carry another token, "t", yet each request still shows
    // "Bearer tok": login() and register_account() do not store the token they receive, and
    // logout() does not clear the saved one, as the usage row after it shows.
    save_session("tok", "u");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row keeps at(0) pointing at the request of this row.
        auto& server = serve({ScriptedReply{200, R"({"token": "t"})"}});
        c.call();
        const auto r = server.requests().at(0);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
    }
}

TEST_F(OperationsTest, ReadsGoToTheirPaths) {
    struct Case {
        std::function<ordered_json()> call;
        std::string path;
    };
    const Case cases[] = {
        {[] { return get_me(); }, "/api/user/me"},
        {[] { return get_regions(); }, "/api/vpn/regions"},
    };
    for (const auto& c : cases) {
        auto& server = serve({ScriptedReply{200, R"({"email": "a@x.cn"})"}});
        EXPECT_EQ(c.call(), (ordered_json{{"email", "a@x.cn"}}));
        EXPECT_EQ(server.requests().at(0).method, "GET");
        EXPECT_EQ(server.requests().at(0).path, c.path);
    }
    auto& server = serve({ScriptedReply{401, R"({"detail": "未登录"})"}});
    try {
        get_me();
        // Reached only when get_me() returns, so a missing error cannot pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message(), "未登录");
        EXPECT_EQ(e.status(), 401);
    }
    // An answer is final even when it is an error, so the 401 is not asked for again.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OperationsTest, VpnConfigQuerySplitsLanOutsideOverseas) {
    // split_lan is 0 for "overseas" and "overseas_3" and 1 for the others, an unknown id included.
    // The space in "other id" must become %20 and not a plus sign.
    const std::pair<std::string, std::string> cases[] = {
        {"overseas", "region_id=overseas&split_lan=0&client=windows"},
        {"overseas_3", "region_id=overseas_3&split_lan=0&client=windows"},
        {"mainland", "region_id=mainland&split_lan=1&client=windows"},
        {"other id", "region_id=other%20id&split_lan=1&client=windows"},
    };
    for (const auto& [region, query] : cases) {
        auto& server = serve({ScriptedReply{200, R"({"mode": "proxy"})"}});
        EXPECT_EQ(get_vpn_config(region), (ordered_json{{"mode", "proxy"}}));
        EXPECT_EQ(server.requests().at(0).path, "/api/vpn/config");
        EXPECT_EQ(server.requests().at(0).query, query);
    }
}

TEST_F(OperationsTest, ContentTextsAndLogoutSwallowFailures) {
    struct Case {
        std::function<std::string()> call;
        std::string path;
    };
    const Case cases[] = {
        {get_about, "/api/content/about"},
        {get_disclaimer, "/api/content/disclaimer"},
        {get_contact_us, "/api/content/contact-us"},
    };
    for (const auto& c : cases) {
        auto& server = serve({ScriptedReply{200, R"({"content": "正文"})"}});
        EXPECT_EQ(c.call(), "正文");
        EXPECT_EQ(server.requests().at(0).path, c.path);
        // A successful answer without "content" gives an empty string, just as the failed one
        // after it does.
        serve({ScriptedReply{200, R"({"title": "x"})"}});
        EXPECT_EQ(c.call(), "");
        serve({ScriptedReply{500, R"({"detail": "坏了"})"}});
        EXPECT_EQ(c.call(), "");
    }
    serve({ScriptedReply{500, R"({"detail": "坏了"})"}});
    EXPECT_NO_THROW(logout());

    // Unreachable service.
    server_.reset();
    // With the server gone and the base on a port that refuses connections, the calls get no
    // answer at all, unlike the 500 above. The outcome for the caller must be the same.
    client::api::testing::set_api_base(
        "http://127.0.0.1:" + std::to_string(test_support::refused_port()) + "/api");
    EXPECT_EQ(get_about(), "");
    EXPECT_NO_THROW(logout());
}

TEST_F(OperationsTest, TheTestTimeOutOverrideReachesTheOperations) {
    ScriptedReply silent{200, "{}"};
    // Three seconds of silence is far longer than the override of 0.2 s set below, so each attempt
    // runs into the time-out.
    silent.delay_before_head = std::chrono::milliseconds(3000);
    auto& server = serve({silent});
    client::api::testing::set_timeout_override(0.2);
    try {
        get_vpn_config("overseas");  // 30 s without the override
        ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
        // The text names the API base, which is why it is built from the running server.
        EXPECT_EQ(e.message(), "连接服务器超时，请检查网络或稍后重试（" + server.base() + "）");
    }
    EXPECT_EQ(get_about(), "");
    // A time-out is tried once more, so the two calls make two requests each. The single scripted
    // reply serves all four.
    EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
}  // namespace api_test
