// The screen while the multiplexed session heals, end to end against the stand-in service.
#include <QLabel>

#include "client/api/operations.h"
#include "client/ui/theme.h"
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

// The notice says so while the session heals, the ring keeps its connected look, the notice
// clears once the session is back; a disconnect while healing ends it for good.
TEST_F(HomeHealingTest, TheNoticeFollowsTheSessionAndADisconnectEndsTheHealing) {
    connect_over_session();

    service->stop_tunnel();
    ASSERT_TRUE(wait_for([&] { return notice() == HEALING; }));
    EXPECT_EQ(notice_color(), QColor("#94a3b8"));
    EXPECT_EQ(home().ring()->state(), "connected");
    EXPECT_EQ(status(), CONNECTED);
    EXPECT_EQ(home().header()->bg(), QColor(client::ui::COLOR_HERO_CONNECTED));
    shot("home_healing");

    service->restart_tunnel();
    ASSERT_TRUE(wait_for([&] { return notice().isEmpty(); }));
    EXPECT_EQ(home().core()->proxy.session_health(), SessionHealth::up);
    EXPECT_EQ(home().ring()->state(), "connected");

    service->stop_tunnel();
    ASSERT_TRUE(wait_for([&] { return notice() == HEALING; }));
    press_ring();
    settle();
    EXPECT_EQ(home().ring()->state(), "disconnected");
    EXPECT_EQ(notice(), "");
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 0u);
    EXPECT_TRUE(keeper_gone());
    EXPECT_FALSE(home().stats_job().isActive()) << "nothing left to write the notice";
}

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
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 0u);
    EXPECT_FALSE(home().core()->proxy.connected);
    EXPECT_TRUE(keeper_gone());
    shot("home_login_refused");
}

}  // namespace
}  // namespace home_test
