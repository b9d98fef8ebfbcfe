/*
 * Builds the world a home-screen test runs in and drives the screen from the test thread by
 * pumping Qt events. A test calls start_service, then fast_options, then open_app, because
 * fast_options reads the host that start_service stores in web. Programs the window starts go
 * through a LentRunner to the HoldingRunner and on to the fake, so a test can freeze one of them
 * midway. The data folder, region names, API base and upstream probe are process-wide, so the
 * destructor resets them once the window is gone.
 */
#include "home_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <fstream>

#include "client/api/operations.h"
#include "client/api/regions.h"
#include "client/api/session_store.h"
#include "client/api/testing.h"
#include "client/paths.h"
#include "client/proxy/test_hooks.h"
#include "client/ui/style.h"
#include "client/ui/widgets/connect_ring.h"
#include "support/lent_runner.h"
#include "ui_env.h"

namespace home_test {

using client::testing::LentRunner;

// The lock covers only the check and the wait. It is dropped before forwarding, so a slow inner
// run does not block hold, release or wait_held. A held run blocks its calling thread, so the
// release has to come from another one.
client::platform::ProcessResult HoldingRunner::run(const std::vector<std::string>& argv,
                                                   const client::platform::RunOptions& options) {
    {
        std::unique_lock lock(mutex_);
        if (holding_ && !argv.empty() &&
            test_support::FakeProcessRunner::program_name(argv[0]) == held_program_) {
            entered_ = true;
            cv_.notify_all();
            // The predicate looks at holding_ alone, so a new hold() that gets in before this
            // thread wakes keeps it waiting, even when it names another program.
            cv_.wait(lock, [&] { return !holding_; });
        }
    }
    return inner_.run(argv, options);
}

// Clearing entered_ makes wait_held answer for runs that arrive after this call, not for one
// caught by an earlier hold.
void HoldingRunner::hold(std::string program) {
    std::lock_guard lock(mutex_);
    held_program_ = std::move(program);
    holding_ = true;
    entered_ = false;
}

void HoldingRunner::release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    cv_.notify_all();
}

// entered_ survives release(), so this still returns true after the run has moved on, until the
// next hold().
bool HoldingRunner::wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
}

HomeTest::HomeTest() {
    ui_test::qt_app();
    client::testing::set_data_dir_override(scratch.path() / "profile" / ".tarnvale");
    client::api::set_region_names(nlohmann::ordered_json::array());
    wg_dir = scratch.path() / "wireguard";
    std::filesystem::create_directories(wg_dir);
    // Each temporary stream closes at the end of its statement, so both files exist before a
    // window looks in wg_dir. One byte is enough, as the window's runner ends in the fake.
    std::ofstream(wg_dir / "wireguard.exe").put('\0');
    std::ofstream(wg_dir / "wg.exe").put('\0');
}

// The release must come first: a worker still held in run() would never end, and resetting the app
// waits for workers. The service stops after the app, so requests made during shutdown still find
// it.
HomeTest::~HomeTest() {
    holding->release();
    app.reset();  // waits for the screen's workers
    if (service) service->stop();
    client::api::testing::set_api_base("");
    client::proxy::test_hooks::set_upstream_probe(std::nullopt);
    client::api::set_region_names(nlohmann::ordered_json::array());
    client::testing::set_data_dir_override({});
}

void HomeTest::start_service(const std::function<void(dev_service::Options&)>& tweak) {
    dev_service::Options o;
    o.api_port = 0;
    o.demo_email = email;
    o.demo_password = password;
    o.pbkdf2_iterations = 1000;
    // The tweak runs last, so a test can override the defaults above, the demo account included.
    if (tweak) tweak(o);
    service = std::make_unique<dev_service::Service>(o);
    service->start();
    // With api_port 0 the real port is known only after start(), so the base and web are read here
    // and not earlier.
    client::api::testing::set_api_base(service->api_base());
    web = "127.0.0.1:" + std::to_string(service->api_port());
    client::proxy::test_hooks::set_upstream_probe(web);
}

client::ui::HomeOptions HomeTest::fast_options() {
    client::ui::HomeOptions o;
    o.watchdog = 10s;
    o.stats_interval = 1h;
    o.usage_interval = 1h;
    o.teardown_wait = 10s;
    o.banner.root = scratch.path() / "app";  // no installed fallback pictures
    o.banner.download_timeout = 3;
    o.open_url = [this](const std::string& url) { opened_urls.push_back(url); };
    // Captures a copy of the path, whereas open_url above captures the fixture and needs it alive.
    o.vpn.wireguard_dir = [dir = wg_dir] { return dir; };
    o.vpn.config_dir = [] { return client::data_dir(); };
    o.vpn.is_admin = [] { return true; };
    o.vpn.sleep = [](std::chrono::milliseconds) {};
    o.vpn.poll_interval = 5ms;
    o.proxy.local.socks_port = 0;
    o.proxy.local.http_port = 0;
    o.proxy.local.start_wait = 3;
    o.proxy.local.accept_poll = 0.05;
    o.proxy.local.upstream_timeout = 3;
    o.proxy.local.stream_timeout = 3;
    // Without a started service web is empty and a fixed loopback address takes its place.
    o.proxy.connectivity_probe = web.empty() ? "127.0.0.1:9" : web;
    o.proxy.upstream_probe_timeout = 3;
    o.proxy.ws_probe_timeout = 3;
    o.proxy.session_start_timeout = 3;
    o.proxy.local_connect_timeout = 3;
    o.proxy.local_io_timeout = 3;
    return o;
}

void HomeTest::open_app(client::ui::HomeOptions options) {
    auto memory = next_settings ? std::move(next_settings)
                                : std::make_unique<client::platform::MemoryInternetSettings>();
    // The window owns the settings from here on. This plain pointer lets tests read the registry
    // values and is valid only while the app lives.
    settings = memory.get();
    client::ui::AppParts parts;
    parts.internet_settings = std::move(memory);
    parts.process_runner = std::make_unique<LentRunner>(*holding);
    client::ui::AppOptions app_options;
    app_options.home = std::move(options);
    app_options.exit_budget = exit_budget;
    app = std::make_unique<client::ui::App>(std::move(parts), std::move(app_options));
    bool shown = false;
    // Connected before the window is shown, so the first emission cannot be missed.
    QObject::connect(app->home(), &client::ui::Screen::shown, [&shown] { shown = true; });
    app->resize(client::ui::APP_WIDTH, client::ui::APP_HEIGHT);
    // App has its own show, which takes a screen name and hides QWidget's, hence the qualified
    // call.
    app->QWidget::show();
    ASSERT_TRUE(wait_for([&] { return shown; })) << "home's on_show did not run";
}

void HomeTest::login() {
    const auto answer = client::api::login(email, password);
    client::api::save_session(answer.at("token").get<std::string>(),
                              answer.at("username").get<std::string>(), email);
}

void HomeTest::press_ring() {
    auto* ring = home().ring();
    QTest::mouseClick(ring, Qt::LeftButton, {}, ring->rect().center());
}

void HomeTest::settle(std::chrono::milliseconds limit) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(
        wait_for([&] { return !home().connecting() && home().core()->live_threads() == 0; }, limit))
        << "the screen stayed busy";
    // One more pass handles events that were posted just as the condition became true.
    QApplication::processEvents();
}

// The condition is checked before the deadline, so one that already holds succeeds even with a
// zero limit. It runs on the test thread between event passes, and the short qWait keeps the loop
// from spinning.
bool HomeTest::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QTest::qWait(2);
    }
    return true;
}

void HomeTest::wait_regions() {
    ASSERT_TRUE(wait_for([&] { return !home().regions().empty(); })) << "no channel list arrived";
}

void HomeTest::shot(const QString& name) {
    // Handling a layout event can post further ones, so a single pass might catch the window half
    // laid out.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ui_test::save_shot(app.get(), name);
}

QString HomeTest::status() const { return app->home()->status_label()->text(); }
QString HomeTest::notice() const { return app->home()->notice()->text(); }
QColor HomeTest::notice_color() const { return client::ui::text_color(app->home()->notice()); }

}  // namespace home_test
