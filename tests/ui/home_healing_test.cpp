// The screen while the multiplexed session heals, end to end against the stand-in service.
#include <QLabel>

#include "client/api/operations.h"
#include "client/api/session_store.h"
#include "client/ui/login_frame.h"
#include "client/ui/theme.h"
#include "client/ui/tray.h"
#include "client/ui/widgets/app_header.h"
#include "client/ui/widgets/connect_ring.h"
#include "home_fixture.h"
#include "support/thread_names.h"

namespace home_test {
namespace {

using client::proxy::SessionHealth;

const QString HEALING = QStringLiteral("连接中断，正在重新连接...");
const QString CONNECTED = QStringLiteral("已连接 · 境外通道 · 香港 · 系统代理");

class HomeHealingTest : public HomeTest {
  protected:
    // Connected over the session, with ticks that run on their own and a short back-off.
    void connect_over_session() {
        start_service();
        login();
        auto options = fast_options();
        options.stats_interval = 20ms;
        options.proxy.keeper.first_delay = 0.05;
        options.proxy.keeper.max_delay = 0.2;
        open_app(options);
        wait_regions();
        home().select_region("overseas");
        press_ring();
        settle();
        ASSERT_EQ(status(), CONNECTED);
        ASSERT_EQ(home().core()->proxy.session_health(), SessionHealth::up);
    }

    bool keeper_gone() {
        return wait_for([] { return test_support::count_threads_named("session-keeper") == 0; });
    }
};

// The notice says so while the session heals, the ring keeps its connected look, and the notice
// clears once the session is back.
TEST_F(HomeHealingTest, TheNoticeFollowsTheSession) {
    connect_over_session();

    service->stop_tunnel();
    ASSERT_TRUE(wait_for([&] { return notice() == HEALING; }));
    EXPECT_EQ(app->tray()->last_message(), "连接已中断");
    EXPECT_EQ(notice_color(), QColor("#94a3b8"));
    EXPECT_EQ(home().ring()->state(), "connected");
    EXPECT_EQ(status(), CONNECTED);
    EXPECT_EQ(home().header()->bg(), QColor(client::ui::COLOR_HERO_CONNECTED));
    shot("home_healing");

    service->restart_tunnel();
    ASSERT_TRUE(wait_for([&] { return notice().isEmpty(); }));
    EXPECT_EQ(home().core()->proxy.session_health(), SessionHealth::up);
    EXPECT_EQ(app->tray()->last_message(), "连接已恢复");
    EXPECT_EQ(home().ring()->state(), "connected");
}

enum class WayOut { ring, logout, window_close };

class HomeHealingWayOutTest : public HomeHealingTest,
                              public ::testing::WithParamInterface<WayOut> {};

// Every way out while the session heals ends the healing on the spot: the keeper's thread is
// gone, the user's proxy settings are back, and no tick is left to bring the notice back.
TEST_P(HomeHealingWayOutTest, EndsTheHealing) {
    connect_over_session();
    service->stop_tunnel();
    ASSERT_TRUE(wait_for([&] { return notice() == HEALING; }));

    switch (GetParam()) {
        case WayOut::ring:
            press_ring();
            settle();
            EXPECT_EQ(notice(), "");
            EXPECT_EQ(home().ring()->state(), "disconnected");
            break;
        case WayOut::logout: {
            bool done = false;
            home().logout([&] { done = true; });
            ASSERT_TRUE(wait_for([&] { return done; }));
            break;
        }
        case WayOut::window_close:
            app->close();
            break;
    }
    // The user had no proxy values: ours are removed again.
    EXPECT_EQ(settings->read_dword("ProxyEnable"), std::nullopt);
    EXPECT_EQ(home().core()->proxy.session_health(), SessionHealth::none);
    EXPECT_TRUE(keeper_gone());
    EXPECT_FALSE(home().stats_job().isActive());
}

std::string way_out_name(const ::testing::TestParamInfo<WayOut>& info) {
    const char* names[] = {"Ring", "Logout", "WindowClose"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(WaysOut, HomeHealingWayOutTest,
                         ::testing::Values(WayOut::ring, WayOut::logout, WayOut::window_close),
                         way_out_name);

// The service no longer accepts the login: the healing stops and the connection ends the way a
// connect refused for that reason ends, with the service's text in red.
TEST_F(HomeHealingTest, ARefusedLoginEndsTheConnectionWithTheLoginText) {
    connect_over_session();
    client::api::logout();  // the service forgets the token the client still holds

    service->stop_tunnel();
    service->restart_tunnel();
    ASSERT_TRUE(wait_for([&] { return notice() == "登录已失效，请重新登录"; }));
    settle();
    EXPECT_EQ(notice_color(), QColor("#ef4444"));
    EXPECT_EQ(home().ring()->state(), "disconnected");
    EXPECT_EQ(settings->read_dword("ProxyEnable"), std::nullopt);
    EXPECT_FALSE(home().core()->proxy.connected);
    EXPECT_TRUE(keeper_gone());
    // As after a refused connect: the login screen says why, the chosen channel stays.
    auto* login = qobject_cast<client::ui::LoginFrame*>(app->frame("login"));
    ASSERT_TRUE(wait_for([&] { return app->current() == login; }));
    EXPECT_TRUE(wait_for([&] { return login->error_label()->text() == "登录已失效，请重新登录"; }));
    EXPECT_FALSE(client::api::is_logged_in());
    shot("home_login_refused");
}

}  // namespace
}  // namespace home_test
