// A login the service no longer accepts tells one story wherever it is met: the same text, the
// login screen, the stored address already in its field; the device and the channel stay.
#include <QLabel>
#include <QLineEdit>

#include "client/api/operations.h"
#include "client/api/session_store.h"
#include "client/device.h"
#include "client/home/home_core.h"
#include "client/ui/login_frame.h"
#include "client/ui/widgets/connect_ring.h"
#include "client/ui/widgets/side_menu.h"
#include "home_fixture.h"

namespace home_test {
namespace {

enum class Where { while_connected, at_the_ring, at_start };

class ExpiredLoginTest : public HomeTest, public ::testing::WithParamInterface<Where> {
  protected:
    client::ui::LoginFrame* login_frame() {
        return qobject_cast<client::ui::LoginFrame*>(app->frame("login"));
    }
};

TEST_P(ExpiredLoginTest, EndsOnTheLoginScreenWithOneTextAndTheStoredAddress) {
    const std::string device = client::get_device_id();
    start_service();
    std::string stored_email = email;
    switch (GetParam()) {
        case Where::at_start:
            // A token from an earlier run that the service has since forgotten.
            stored_email = "user@example.com";
            client::api::save_session("token-from-last-week", "user", stored_email, "mainland");
            open_app();
            break;
        case Where::at_the_ring:
            login();
            client::api::save_region_id("mainland");
            open_app();
            settle();
            ASSERT_EQ(app->current(), app->frame("home"));
            client::api::logout();  // the service forgets the token the client still holds
            press_ring();
            break;
        case Where::while_connected: {
            login();
            client::api::save_region_id("overseas");
            auto options = fast_options();
            options.stats_interval = 20ms;
            options.proxy.keeper.first_delay = 0.05;
            options.proxy.keeper.max_delay = 0.2;
            open_app(options);
            settle();
            press_ring();
            settle();
            ASSERT_TRUE(home().is_connected()) << notice().toStdString();
            client::api::logout();
            // The tunnel drops; healing it meets the refusal.
            service->stop_tunnel();
            service->restart_tunnel();
            break;
        }
    }
    auto* login = login_frame();
    ASSERT_TRUE(wait_for([&] { return app->current() == login; }, 30s)) << notice().toStdString();
    settle(30s);
    EXPECT_EQ(login->error_label()->text(), "登录已失效，请重新登录");
    EXPECT_EQ(login->email_field()->text().toStdString(), stored_email);
    EXPECT_TRUE(login->password_field()->text().isEmpty());
    EXPECT_EQ(app->focusWidget(), login->password_field());
    EXPECT_FALSE(client::api::is_logged_in());
    EXPECT_FALSE(home().is_connected());
    EXPECT_EQ(settings->read_dword("ProxyEnable"), std::nullopt);
    EXPECT_EQ(client::api::load_region_id(),
              GetParam() == Where::while_connected ? "overseas" : "mainland");
    EXPECT_EQ(client::get_device_id(), device);
    shot(QStringLiteral("login_expired_%1").arg(static_cast<int>(GetParam())));

    // The next visit of the login screen starts clean; the home menu now offers a login.
    bool shown = false;
    QObject::connect(login, &client::ui::Screen::shown, [&] { shown = true; });
    app->show("home");
    app->show("login");
    ASSERT_TRUE(wait_for([&] { return shown; }));
    EXPECT_EQ(login->error_label()->text(), "");
    EXPECT_EQ(login->email_field()->text(), "");
    app->show("home");
    home().open_menu();
    EXPECT_NE(client::ui::SideMenu::current(), nullptr);
    delete client::ui::SideMenu::current();
}

std::string where_name(const ::testing::TestParamInfo<Where>& info) {
    const char* names[] = {"WhileConnected", "AtTheRing", "AtStart"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Paths, ExpiredLoginTest,
                         ::testing::Values(Where::while_connected, Where::at_the_ring,
                                           Where::at_start),
                         where_name);

}  // namespace
}  // namespace home_test
