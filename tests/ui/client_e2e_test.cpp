// The whole client as a new user meets it: the real window under the offscreen platform against
// the stand-in service in-process, with curl as the browser behind the system proxy.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/api/api_error.h"
#include "client/api/operations.h"
#include "client/api/regions.h"
#include "client/api/session_store.h"
#include "client/api/testing.h"
#include "client/paths.h"
#include "client/proxy/test_hooks.h"
#include "client/ui/app.h"
#include "client/ui/content_dialog.h"
#include "client/ui/device_limit_dialog.h"
#include "client/ui/home_frame.h"
#include "client/ui/login_frame.h"
#include "client/ui/profile_frame.h"
#include "client/ui/register_frame.h"
#include "client/ui/screen.h"
#include "client/ui/widgets/app_header.h"
#include "client/ui/widgets/channel_rows.h"
#include "client/ui/widgets/connect_ring.h"
#include "client/ui/widgets/side_menu.h"
#include "support/fake_process_runner.h"
#include "support/lent_runner.h"
#include "support/scratch_dir.h"
#include "tools/dev_service/dev_service.h"
#include "ui_env.h"

using namespace std::chrono_literals;
using namespace client::ui;

namespace {

using client::testing::LentRunner;

// exit_code stays -1 when curl could not be started or had to be killed, so a check for 0 fails in
// those cases too.
struct CurlResult {
    int exit_code = -1;
    std::string out;
};

// The real curl program, with no configuration file of the user's.
CurlResult curl(const QStringList& args) {
    QProcess p;
    // curl honours -q only as its first argument, so it must stay in front. The 10 second limit is
    // shorter than the 15 second wait below, which normally lets curl give up by itself before it
    // is killed.
    p.start("curl", QStringList{"-q", "-s", "--max-time", "10"} + args);
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitCode(), p.readAllStandardOutput().toStdString()};
}

// Holds one local service, one scratch folder and, after open_app(), one window. The constructor
// starts the service and points the client at it; the window is opened separately so that it is
// built when those settings are in place.
class ClientE2E : public ::testing::Test {
  protected:
    ClientE2E() {
        ui_test::qt_app();
        client::api::set_region_names(nlohmann::ordered_json::array());
        // The data folder is redirected before the client does anything that could read or write a
        // session in the user's own folder.
        use_computer("first");

        dev_service::Options o;
        // Port 0 lets the system pick a free port. The real number is known only after start(), so
        // the API base and web are set below that call.
        o.api_port = 0;
        // Fewer PBKDF2 rounds make each password hash quicker to compute.
        o.pbkdf2_iterations = 1000;
        // With two places, the login from a third computer is the one that brings up the device
        // limit dialog.
        o.device_limit = 2;
        service = std::make_unique<dev_service::Service>(o);
        service->start();
        client::api::testing::set_api_base(service->api_base());
        web = "127.0.0.1:" + std::to_string(service->api_port());
        client::proxy::test_hooks::set_upstream_probe(web);
    }

    ~ClientE2E() override {
        // The menu is deleted while the app still exists. When no menu is open, current() is null
        // and the delete does nothing.
        delete SideMenu::current();
        // The app goes before the service stops and before the overrides are lifted, so whatever
        // it does while closing still meets the local service and the scratch folder.
        app.reset();
        service->stop();
        client::api::testing::set_api_base("");
        client::proxy::test_hooks::set_upstream_probe(std::nullopt);
        client::api::set_region_names(nlohmann::ordered_json::array());
        client::testing::set_data_dir_override({});
    }

    // Each computer has its own data folder, hence its own device identity.
    void use_computer(const std::string& name) {
        // The override can change under a running app: the same window then works with another
        // folder's session and so plays another computer.
        client::testing::set_data_dir_override(scratch.path() / name / ".tarnvale");
    }

    HomeOptions options() {
        HomeOptions o;
        o.watchdog = 20s;
        // The two intervals pull apart on purpose: speeds tick five times a second so the test
        // sees them soon, while an hour keeps the usage timer from firing during the run.
        o.stats_interval = 200ms;
        o.usage_interval = 1h;
        o.teardown_wait = 10s;
        o.banner.root = scratch.path() / "app";
        o.banner.download_timeout = 3;
        o.open_url = [](const std::string&) {};
        o.vpn.wireguard_dir = [dir = scratch.path() / "wireguard"] { return dir; };
        // The folder is looked up on each call instead of being captured once, so it follows
        // use_computer().
        o.vpn.config_dir = [] { return client::data_dir(); };
        o.vpn.is_admin = [] { return true; };
        o.vpn.sleep = [](std::chrono::milliseconds) {};
        o.proxy.local.socks_port = 0;  // ephemeral, never the product's fixed ports
        o.proxy.local.http_port = 0;
        // The probe goes to the local service, so connecting does not depend on an outside host.
        o.proxy.connectivity_probe = web;
        o.proxy.upstream_probe_timeout = 5;
        o.proxy.ws_probe_timeout = 5;
        o.proxy.session_start_timeout = 5;
        o.proxy.local_connect_timeout = 5;
        o.proxy.local_io_timeout = 5;
        return o;
    }

    void open_app() {
        auto memory = std::make_unique<client::platform::MemoryInternetSettings>();
        // Ownership moves into the app, so this raw pointer is kept for the checks and must not be
        // used after the app is gone.
        settings = memory.get();
        AppParts parts;
        parts.internet_settings = std::move(memory);
        parts.process_runner = std::make_unique<LentRunner>(wireguard);
        AppOptions app_options;
        app_options.home = options();
        app = std::make_unique<App>(std::move(parts), std::move(app_options));
        // The counters are connected before the event loop turns again, so the on_show queued by
        // the constructor for home is counted as well.
        for (const auto& [name, screen] : app->frames())
            QObject::connect(screen, &Screen::shown,
                             [this, n = name.toStdString()] { ++shown_[n]; });
        app->QWidget::show();
    }

    HomeFrame& home() { return *app->home(); }
    template <class T>
    T& frame(const char* name) {
        // The cast gives a null pointer when T does not fit the named screen, so the two must be
        // chosen together.
        return *qobject_cast<T*>(app->frame(name));
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        return QTest::qWaitFor(done, static_cast<int>(limit.count()));
    }
    // The screen is on top and its on_show has run since the last arrival there.
    bool on_screen(const char* name) {
        // current() changes before on_show has run, so it is not enough alone. For example, home's
        // first show makes shown_ 1 against seen_ 0; once that is noted, a later visit has to
        // bring shown_ to 2.
        const bool arrived = wait_for(
            [&] { return app->current() == app->frame(name) && shown_[name] > seen_[name]; }, 5s);
        // The count is caught up even after a timeout, and several shows between two calls count
        // as a single arrival.
        seen_[name] = shown_[name];
        return arrived;
    }

    static void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
    void click_ring() { click(home().ring()); }

    // Every screen and dialog on the way, numbered in the order a person would see them.
    void shot(QWidget* what, const QString& name) {
        // A few turns let queued on_show calls, layout changes and repaints settle before the
        // picture is taken.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        // The number is padded to two digits so that the files sort in order, starting with
        // e2e_01_home_first_start.
        ui_test::save_shot(what, QString("e2e_%1_%2").arg(++shots_, 2, 10, QChar('0')).arg(name));
    }
    void shot(const QString& name) { shot(app.get(), name); }

    test_support::ScratchDir scratch;
    test_support::FakeProcessRunner wireguard;
    client::platform::MemoryInternetSettings* settings = nullptr;
    std::unique_ptr<dev_service::Service> service;
    std::string web;
    std::unique_ptr<App> app;
    int shots_ = 0;
    // shown_ counts the on_show runs of each screen; seen_ holds the count at the last on_screen()
    // call for it.
    std::map<std::string, int> shown_, seen_;
    const QString email = "new.user@example.com";
    const QString password = "first pass";
};

// This is one long test because each stage needs what the last one left: the account, the saved
// token and the devices already logged in.
TEST_F(ClientE2E, ANewUserRegistersConnectsBrowsesAndLaterReleasesADevice) {
    open_app();
    ASSERT_TRUE(on_screen("home"));
    shot("home_first_start");

    // The ring sends a newcomer to the registration.
    click_ring();
    ASSERT_TRUE(on_screen("register"));
    auto& reg = frame<RegisterFrame>("register");
    shot("register");
    QTest::keyClicks(reg.username_field(), "newbie");
    QTest::keyClicks(reg.phone_field(), "13800138000");
    QTest::keyClicks(reg.email_field(), email);
    QTest::keyClicks(reg.password_field(), password);
    QTest::keyClicks(reg.confirm_field(), password);
    shot("register_filled");
    click(reg.register_button());

    ASSERT_TRUE(on_screen("profile")) << reg.error_label()->text().toStdString();
    auto& profile = frame<ProfileFrame>("profile");
    // The user name line is waited for, as the screen can be on top before this text has been
    // filled in.
    EXPECT_TRUE(wait_for([&] { return profile.sub_label()->text() == "用户名：newbie"; }));
    EXPECT_EQ(profile.display_name()->text(), email.toUpper());
    shot("profile");

    // One of the service's texts.
    profile.show_about();
    auto dialogs = QApplication::topLevelWidgets();
    ContentDialog* about = nullptr;
    // show_about() returns while the dialog is open, so the dialog is looked up among the
    // top-level windows by type and visibility.
    for (QWidget* w : dialogs)
        if (auto* d = qobject_cast<ContentDialog*>(w); d && d->isVisible()) about = d;
    ASSERT_NE(about, nullptr);
    // The dialog opens first and its text arrives later, hence the wait.
    EXPECT_TRUE(wait_for([&] { return about->text_box()->toPlainText().startsWith("PeloraVPN"); }));
    shot(about, "about_dialog");
    click(about->ok_button());

    // Home, a channel, connect.
    click(profile.back_button());
    ASSERT_TRUE(on_screen("home"));
    ASSERT_TRUE(wait_for([&] { return !home().regions().empty(); })) << "no channel list";
    shot("home_logged_in");
    auto group_rows = home().rows_frame()->findChildren<ChannelGroupRow*>();
    ASSERT_FALSE(group_rows.isEmpty());
    click(group_rows.front()->inner());  // the overseas group opens
    SubChannelRow* japan = nullptr;
    // The rows are searched again on each turn because they become available only after the group
    // has opened.
    ASSERT_TRUE(wait_for(
        [&] {
            for (auto* row : home().rows_frame()->findChildren<SubChannelRow*>())
                if (row->region_id() == "overseas_2") japan = row;
            return japan != nullptr;
        },
        2s));
    click(japan->inner());
    EXPECT_EQ(home().selected_region_id(), "overseas_2");
    // The choice is saved at once, before connecting, and not just held by the window.
    EXPECT_EQ(client::api::load_region_id(), "overseas_2");
    shot("channel_chosen");

    // The idle text has no decimals, unlike the measured "0.0 B/s" expected later, so that wait
    // cannot be met by text left over from before the connect.
    EXPECT_EQ(home().up_speed()->text(), "0 B/s");
    click_ring();
    // Checked without a wait, so the status has to change within the click itself.
    EXPECT_EQ(home().status_label()->text(), "连接中...");
    shot("connecting");
    // connecting() turns false on failure as well as on success, so the status text is what
    // decides, with the notice printed as the reason.
    ASSERT_TRUE(wait_for([&] { return !home().connecting(); }, 30s));
    ASSERT_EQ(home().status_label()->text(), "已连接 · 境外通道 · 日本 · 系统代理")
        << home().notice()->text().toStdString();
    // The first speed tick has run, too soon after the connect for a sample: a measured nothing.
    EXPECT_TRUE(wait_for([&] { return home().up_speed()->text() == "0.0 B/s"; }, 5s));
    EXPECT_EQ(home().down_speed()->text(), "0.0 B/s");
    shot("connected");

    // A browser behind the system proxy: both local listeners carry a page.
    const int socks = home().core()->proxy.socks_port();
    const int http = home().core()->proxy.http_port();
    ASSERT_GT(socks, 0);
    ASSERT_GT(http, 0);
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
    EXPECT_NE(settings->read_string("ProxyServer").value_or("").find(std::to_string(http)),
              std::string::npos);
    const QString page = QString::fromStdString("http://" + web + "/connecttest.txt");
    const QString socks_at = QString("127.0.0.1:%1").arg(socks);
    const QString http_at = QString("http://127.0.0.1:%1").arg(http);
    // The three ways differ in what the proxy receives: a SOCKS5 request with the host name
    // unresolved, a plain HTTP request carrying the full URL, and a CONNECT tunnel.
    const QStringList ways[] = {
        {"--socks5-hostname", socks_at, page},
        {"--proxy", http_at, page},
        {"--proxy", http_at, "--proxytunnel", page},  // CONNECT, as for https
    };
    for (const QStringList& way : ways) {
        // curl() blocks this thread without turning the event loop, so the listeners and the
        // service must answer from threads of their own.
        const CurlResult r = curl(way);
        EXPECT_EQ(r.exit_code, 0) << way.join(' ').toStdString();
        EXPECT_EQ(r.out, "PeloraVPN connect test\n") << way.join(' ').toStdString();
    }

    click_ring();
    EXPECT_EQ(home().status_label()->text(), "断开中...");
    ASSERT_TRUE(wait_for([&] { return !home().connecting(); }, 30s));
    EXPECT_EQ(home().status_label()->text(), "已断开，点击按钮连接");
    EXPECT_EQ(home().up_speed()->text(), "0 B/s");
    // A new user's settings held nothing: nothing of ours stays behind.
    EXPECT_EQ(settings->read_dword("ProxyEnable"), std::nullopt);
    EXPECT_EQ(settings->read_string("ProxyServer"), std::nullopt);
    EXPECT_NE(curl({"--socks5-hostname", socks_at, page}).exit_code, 0) << "listener stopped";
    shot("disconnected");

    // Log out from the profile.
    click(home().header()->menu_button());
    ASSERT_TRUE(on_screen("profile"));
    click(profile.logout_button());
    ASSERT_TRUE(on_screen("home"));
    EXPECT_FALSE(client::api::is_logged_in());
    EXPECT_EQ(profile.display_name()->text(), "未登录");
    shot("logged_out");

    // Back in on this computer through the pop-up menu, and on a second one elsewhere.
    click(home().header()->menu_button());
    ASSERT_NE(SideMenu::current(), nullptr);
    shot(SideMenu::current(), "menu");
    // The entry is found by its visible text, including the space between the two characters.
    for (auto* b : SideMenu::current()->findChildren<QPushButton*>())
        if (b->text() == "登 录") click(b);
    ASSERT_TRUE(on_screen("login"));
    auto& login = frame<LoginFrame>("login");
    QTest::keyClicks(login.email_field(), email);
    QTest::keyClicks(login.password_field(), password);
    shot("login_filled");
    // The Return key submits the form here; the third computer's login uses the button, so both
    // ways are covered.
    QTest::keyClick(login.password_field(), Qt::Key_Return);
    ASSERT_TRUE(on_screen("profile")) << login.error_label()->text().toStdString();
    // Kept to show later that the first computer's stored token is left untouched by the release.
    const auto first_token = client::api::load_token();

    use_computer("second");
    // The second computer needs no window: it logs in through the API directly and saves the
    // session in its own folder, where get_me() finds it at the end.
    const auto second = client::api::login(email.toStdString(), password.toStdString());
    client::api::save_session(second.at("token").get<std::string>(), "newbie");

    // A third computer: the account is full.
    use_computer("third");
    app->show("login");
    ASSERT_TRUE(on_screen("login"));
    // keyClicks adds to what a field already holds, so the fields must be empty by the time the
    // typing starts.
    QTest::keyClicks(login.email_field(), email);
    QTest::keyClicks(login.password_field(), password);
    click(login.login_button());
    DeviceLimitDialog* dialog = nullptr;
    // The dialog is looked for without a wait, so the refused login has to be finished within the
    // click.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<DeviceLimitDialog*>(w); d && d->isVisible()) dialog = d;
    ASSERT_NE(dialog, nullptr) << login.error_label()->text().toStdString();
    EXPECT_EQ(dialog->title_label()->text(), "该账号已在 2 台设备登录");
    ASSERT_EQ(dialog->radios().size(), 2u);
    EXPECT_EQ(dialog->radios()[0]->text(), "电脑 · 电脑");
    ASSERT_NE(dialog->last_seen_labels()[0], nullptr);
    EXPECT_TRUE(dialog->last_seen_labels()[0]->text().startsWith("最近活跃："));
    shot(dialog, "device_limit");
    click(dialog->confirm_button());  // the first computer, selected from the start

    // Confirming releases the chosen device and repeats the login, so no second click on the login
    // button is needed.
    ASSERT_TRUE(on_screen("profile")) << login.error_label()->text().toStdString();
    EXPECT_TRUE(client::api::is_logged_in());
    EXPECT_EQ(profile.display_name()->text(), email.toUpper());
    shot("profile_third_computer");

    // The released computer's login has ended; the second one's has not.
    use_computer("first");
    // The release happens at the service, so the first computer still has its token on disk. Only
    // a request shows that it is no longer accepted.
    EXPECT_EQ(client::api::load_token(), first_token);
    EXPECT_THROW(client::api::get_me(), client::api::ApiError);
    use_computer("second");
    EXPECT_NO_THROW(client::api::get_me());
    // The window is logged in as the third computer, so its folder is put back before the app is
    // torn down.
    use_computer("third");
}

}  // namespace
