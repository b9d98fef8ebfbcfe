// What the notice says when a connect fails, with the service's answers scripted.
#include <gmock/gmock.h>

#include <QLabel>

#include "client/api/session_store.h"
#include "client/api/testing.h"
#include "client/device.h"
#include "client/proxy/tcp_socket.h"
#include "client/ui/login_frame.h"
#include "client/ui/widgets/connect_ring.h"
#include "client/ui/widgets/side_menu.h"
#include "home_fixture.h"
#include "support/http_script_server.h"

namespace home_test {
namespace {

using test_support::ScriptedReply;
using ::testing::HasSubstr;

int dead_port() { return client::proxy::TcpListener("127.0.0.1", 0, 1).port(); }

TEST_F(HomeTest, EveryConnectFailureEndsInARedNotice) {
    test_support::HttpScriptServer server;
    client::api::testing::set_api_base(server.base());
    client::api::save_session("token", "user");
    open_app();
    const std::string dead = std::to_string(dead_port());

    struct Case {
        int status;
        std::string body;
        std::string notice;  // exact, or a part of it when `part` is set
        bool part = false;
        bool install_fails = false;
        test_support::ServiceState after_install = test_support::ServiceState::running;
    } cases[] = {
        {200, R"({"regionId": "overseas_2", "mode": "wireguard", "config": "x"})",
         "线路配置不匹配：已选 境外一，服务器返回 境外二"},
        {200, R"({"mode": "wireguard", "config": "", "serverPublicKey": "KEY="})",
         "服务器 PublicKey 未写入配置，请重新登录后再试"},
        {200,
         R"({"config": "PublicKey = KEY=", "serverPublicKey": " KEY= ", "endpoint": "1.2.3.4:51820"})",
         "服务器 Endpoint 未写入配置，请重新登录后再试"},
        {200,
         R"({"mode": "PROXY", "proxyHost": "127.0.0.1", "proxyPort": 1080, "proxyUsername": "u"})",
         "服务器返回的线路配置缺少 proxyPassword"},
        {200,
         R"({"connectionMode": "proxy", "proxyHost": "127.0.0.1", "proxyPort": "99999",
             "proxyUsername": "u", "proxyPassword": "p"})",
         "服务器返回的线路配置无效（proxyPort）"},
        {200, R"(["not", "an", "object"])", "服务器响应异常", true},
        {400, R"({"detail": "该通道暂未配置"})", "该通道暂未配置"},
        {200,
         R"({"mode": "proxy", "proxyTransport": "socks5", "proxyHost": "127.0.0.1", "proxyPort": )" +
             dead + R"(, "proxyUsername": "u", "proxyPassword": "p"})",
         "127.0.0.1:" + dead + " 不可用", true},
        // No regionId: taken for any channel; the installer's own text comes through.
        {200, R"({"mode": "wireguard", "config": "[Interface]"})", "WireGuard 连接失败: boom",
         false, true, test_support::ServiceState::absent},
        // Installed but never running: the long handshake text, wrapped in full.
        {200, R"({"mode": "wireguard", "config": "[Interface]"})", "WireGuard 握手超时", true, true,
         test_support::ServiceState::stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.set_script({ScriptedReply(c.status, c.body)});
        const bool refused =
            c.install_fails && c.after_install == test_support::ServiceState::absent;
        wireguard.set_install(
            refused ? test_support::ProgramOutcome{1, "", "boom"} : test_support::ProgramOutcome{},
            c.after_install);
        const int installs = wireguard.count("wireguard");
        press_ring();
        settle();
        if (c.part)
            EXPECT_THAT(notice().toStdString(), HasSubstr(c.notice));
        else
            EXPECT_EQ(notice().toStdString(), c.notice);
        EXPECT_EQ(notice_color(), QColor("#ef4444"));
        EXPECT_EQ(status(), "已断开，点击按钮连接");
        EXPECT_EQ(home().ring()->state(), "disconnected");
        EXPECT_EQ(home().active_mode(), client::ui::ActiveMode::none);
        EXPECT_EQ(settings->read_dword("ProxyEnable"), std::nullopt) << "registry untouched";
        if (!c.install_fails) {
            EXPECT_EQ(wireguard.count("wireguard"), installs);
        }
        // The whole text stays readable inside the card.
        EXPECT_GE(home().notice()->geometry().bottom(), 0);
        EXPECT_LE(home().notice()->mapTo(home().card(), QPoint(0, home().notice()->height())).y(),
                  home().card()->height());
    }
    shot("home_long_error");
    // The card grew for the long text instead of squeezing the rows.
    EXPECT_GE(home().rows_frame()->height(), home().rows_frame()->sizeHint().height());
}

// The commonest failures take two lines; every notice gets the height its text needs at its
// wrapping width, and a service's HTML error page is shown as the text it is.
TEST_F(HomeTest, NoticesGetTheLinesTheirTextNeedsAndShowMarkupAsText) {
    test_support::HttpScriptServer server;
    client::api::save_session("token", "user");
    const std::string dead_base = "http://127.0.0.1:" + std::to_string(dead_port()) + "/api";
    const std::string page =
        "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1>"
        "<hr><center>nginx</center></body></html>";
    struct Case {
        const char* shot;
        std::string api_base;
        ScriptedReply reply;
        std::string starts;
    } cases[] = {
        {"home_notice_unreachable", dead_base, ScriptedReply(200, "{}"), "无法连接服务器"},
        {"home_notice_html", server.base(), ScriptedReply(502, page),
         "服务器响应异常（HTTP 502），请确认 Nginx/API 已配置：<html>"},
    };
    open_app();
    for (Case& c : cases) {
        SCOPED_TRACE(c.shot);
        client::api::testing::set_api_base(c.api_base);
        server.set_script({c.reply});
        press_ring();
        settle();
        QLabel* label = home().notice();
        EXPECT_THAT(label->text().toStdString(), ::testing::StartsWith(c.starts));
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->width(), 340);
        EXPECT_GE(label->heightForWidth(340), 2 * label->fontMetrics().height());
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        shot(c.shot);
    }
}

TEST_F(HomeTest, UpperCaseModeAndTransportSelectTheTunnelWithTheStoredToken) {
    start_service();
    test_support::HttpScriptServer server;
    client::api::testing::set_api_base(server.base());
    // The tunnel refuses any token but the one the session holds.
    client::api::save_session(service->add_tunnel_token(), "user");
    server.set_script({ScriptedReply(
        200, R"({"mode": "PROXY", "proxyTransport": "WS", "proxyWsUrl": ")" + service->ws_url() +
                 R"(", "proxyHost": "127.0.0.1", "proxyPort": "1", "proxyUsername": "u",
                 "proxyPassword": "p"})")});
    open_app();
    press_ring();
    settle();
    EXPECT_EQ(status(), "已连接 · 境外通道 · 境外一 · 系统代理") << notice().toStdString();
    EXPECT_TRUE(home().core()->proxy.session_active());
}

// A configuration padded with 100,000 keys the client does not know (1.3 MB, well within the
// answer limit) is an answer like any other: it connects, within the watchdog's time.
TEST_F(HomeTest, AWideConfigurationAnswerConnects) {
    start_service();
    test_support::HttpScriptServer server;
    client::api::testing::set_api_base(server.base());
    client::api::save_session(service->add_tunnel_token(), "user");
    std::string answer = R"({"mode": "proxy", "proxyTransport": "ws", "proxyWsUrl": ")" +
                         service->ws_url() +
                         R"(", "proxyHost": "127.0.0.1", "proxyPort": 1, "proxyUsername": "u",
                 "proxyPassword": "p")";
    for (int i = 0; i < 100000; ++i) answer += ", \"future_" + std::to_string(i) + "\": 0";
    answer += "}";
    ASSERT_GT(answer.size(), 1'000'000u);
    server.set_script({ScriptedReply(200, answer)});
    open_app();
    press_ring();
    settle();
    EXPECT_EQ(status(), "已连接 · 境外通道 · 境外一 · 系统代理") << notice().toStdString();
}

}  // namespace
}  // namespace home_test
