// The notification-area icon: its texts follow the screen, its menu drives the ring's and the
// window's own paths, and it tells of connections that drop and come back.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QSystemTrayIcon>

#include "client/ui/tray.h"
#include "client/ui/widgets/connect_ring.h"
#include "home_fixture.h"

namespace home_test {
namespace {

using client::ui::ActiveMode;
using test_support::ServiceState;

class TrayTest : public HomeTest {
  protected:
    client::ui::Tray& tray() { return *app->tray(); }
    QString tooltip() { return tray().icon()->toolTip(); }
    // For a person to look at, beside the screenshots.
    void save_icon(const QString& name) {
        QDir().mkpath(UI_SHOT_DIR);
        tray().icon()->icon().pixmap(64, 64).save(QString(UI_SHOT_DIR) + "/" + name + ".png");
    }
    void trigger(QAction* action) {
        action->trigger();
        QApplication::processEvents();
    }
};

// The offscreen platform has no notification area: the icon stays hidden, and everything else
// works as it would with one.
TEST_F(TrayTest, MenuConnectsAndDisconnectsThroughTheRing) {
    start_service();
    login();
    open_app();
    wait_regions();
    EXPECT_EQ(tray().available(), QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(tray().icon()->isVisible(), tray().available());
    EXPECT_EQ(tray().icon()->contextMenu(), tray().menu());
    EXPECT_EQ(tooltip(), "PeloraVPN · 未连接");
    EXPECT_EQ(tray().toggle_action()->text(), "连接");
    EXPECT_FALSE(tray().showing_connected());
    const qint64 grey = tray().icon()->icon().cacheKey();
    save_icon("tray_disconnected");

    home().select_region("overseas");
    // Before any event is processed the worker's result cannot be in.
    tray().toggle_action()->trigger();
    EXPECT_EQ(status(), "连接中...");
    tray().toggle_action()->trigger();  // busy: refused as a second press of the ring is
    EXPECT_EQ(status(), "连接中...");
    settle();
    ASSERT_EQ(home().active_mode(), ActiveMode::proxy);
    EXPECT_TRUE(tray().showing_connected());
    EXPECT_NE(tray().icon()->icon().cacheKey(), grey);
    EXPECT_EQ(tray().toggle_action()->text(), "断开连接");
    save_icon("tray_connected");
    EXPECT_EQ(tooltip(), "PeloraVPN · 已连接 · 境外通道 · 香港  ↑ " + home().up_speed()->text() +
                             " ↓ " + home().down_speed()->text());
    home().tick();  // the tooltip follows every tick
    EXPECT_TRUE(
        tooltip().endsWith("↑ " + home().up_speed()->text() + " ↓ " + home().down_speed()->text()))
        << tooltip().toStdString();

    trigger(tray().toggle_action());
    EXPECT_EQ(status(), "断开中...");
    settle();
    EXPECT_EQ(settings->read_dword("ProxyEnable").value_or(0), 0u);
    EXPECT_EQ(tooltip(), "PeloraVPN · 未连接");
    EXPECT_EQ(tray().icon()->icon().cacheKey(), grey);
    EXPECT_EQ(tray().last_message(), "") << "the user's own disconnect is no drop";
}

// Without a login the ring's action leads to the registration screen, and the window shows it.
TEST_F(TrayTest, ConnectWithoutLoginShowsTheRegistrationScreen) {
    start_service();
    open_app();
    app->hide();
    trigger(tray().toggle_action());
    EXPECT_EQ(app->current(), app->frame("register"));
    EXPECT_TRUE(app->isVisible());
    EXPECT_FALSE(home().connecting());
}

TEST_F(TrayTest, ShowActionAndAClickBringTheWindowBack) {
    start_service();
    open_app();
    app->hide();
    trigger(tray().show_action());
    EXPECT_TRUE(app->isVisible());
    app->showMinimized();
    emit tray().icon()->activated(QSystemTrayIcon::Trigger);
    QApplication::processEvents();
    EXPECT_TRUE(app->isVisible());
    EXPECT_FALSE(app->isMinimized());
    app->hide();
    emit tray().icon()->activated(QSystemTrayIcon::Context);  // the menu opens, nothing else
    EXPECT_FALSE(app->isVisible());
}

// Exit is the window's close: the user's proxy settings come back before the window goes.
TEST_F(TrayTest, ExitRestoresTheProxySettingsLikeClosingTheWindow) {
    start_service();
    login();
    next_settings = std::make_unique<client::platform::MemoryInternetSettings>();
    next_settings->write_dword("ProxyEnable", 1);
    next_settings->write_string("ProxyServer", "corp.example:8080");
    open_app();
    wait_regions();
    home().select_region("mainland");
    trigger(tray().toggle_action());
    settle();
    ASSERT_EQ(home().active_mode(), ActiveMode::proxy);
    ASSERT_NE(settings->read_string("ProxyServer"), "corp.example:8080");

    trigger(tray().exit_action());
    EXPECT_FALSE(app->isVisible());
    EXPECT_FALSE(home().core()->proxy.connected);
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
    EXPECT_EQ(settings->read_string("ProxyServer"), "corp.example:8080");
}

// A WireGuard tunnel service that stops on its own, then runs again: one message each time.
TEST_F(TrayTest, TellsOfAWireGuardTunnelThatStopsAndComesBack) {
    start_service();
    login();
    auto options = fast_options();
    options.tunnel_check_ticks = 1;
    open_app(options);
    wait_regions();
    home().select_region("mainland_2");
    trigger(tray().toggle_action());
    settle();
    ASSERT_EQ(home().active_mode(), ActiveMode::wireguard);
    const auto tick_and_wait = [&] {
        home().tick();
        ASSERT_TRUE(wait_for([&] { return home().core()->live_threads() == 0; }));
        QApplication::processEvents();
    };
    tick_and_wait();
    EXPECT_EQ(tray().last_message(), "");

    std::vector<QString> messages;
    QObject::connect(&home(), &client::ui::HomeFrame::connection_dropped,
                     [&] { messages.push_back("dropped"); });
    QObject::connect(&home(), &client::ui::HomeFrame::connection_restored,
                     [&] { messages.push_back("restored"); });
    wireguard.set_service(ServiceState::stopped);
    tick_and_wait();
    EXPECT_EQ(tray().last_message(), "连接已中断");
    tick_and_wait();  // still down: no second message
    wireguard.set_service(ServiceState::running);
    tick_and_wait();
    EXPECT_EQ(tray().last_message(), "连接已恢复");
    tick_and_wait();
    EXPECT_EQ(messages, (std::vector<QString>{"dropped", "restored"}));

    // Down again, then the user disconnects: the drop ends there, with no message of return.
    wireguard.set_service(ServiceState::stopped);
    tick_and_wait();
    trigger(tray().toggle_action());
    settle();
    EXPECT_EQ(messages, (std::vector<QString>{"dropped", "restored", "dropped"}));
}

}  // namespace
}  // namespace home_test
