// Connecting and disconnecting from the ring, end to end against the stand-in service.
#include <gmock/gmock.h>

#include <QLabel>
#include <QTest>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/api/session_store.h"
#include "client/connect/system_proxy.h"
#include "client/proxy/tcp_socket.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/app_header.h"
#include "client/ui/widgets/connect_ring.h"
#include "home_fixture.h"
#include "ui_env.h"

namespace home_test {
namespace {

using client::ui::ActiveMode;
using ::testing::Contains;
using ::testing::HasSubstr;

// Counts commands that contain the given part. The leading slash matters to callers:
// "/installtunnelservice" does not match inside "/uninstalltunnelservice", so installs and
// removals are counted apart.
int count_lines(const test_support::FakeProcessRunner& runner, const std::string& part) {
    // Held in one local, so begin and end belong to the same list even if the runner returns a new
    // one per call.
    const auto lines = runner.command_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

TEST_F(HomeTest, ProxyConnectsAndDisconnectsFromTheRing) {
    struct Case {
        const char* region;
        const char* connected_text;
    } cases[] = {
        {"overseas", "已连接 · 境外通道 · 香港 · 系统代理"},  // WebSocket transport
        {"mainland", "已连接 · 大陆通道 · 华东 · 系统代理"},  // upstream SOCKS5
    };
    start_service();
    login();
    open_app();
    wait_regions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        home().select_region(c.region);
        press_ring();
        EXPECT_TRUE(home().connecting());
        EXPECT_EQ(status(), "连接中...");
        EXPECT_EQ(home().ring()->state(), "connecting");
        settle();
        EXPECT_EQ(status(), QString::fromUtf8(c.connected_text));
        EXPECT_EQ(home().ring()->state(), "connected");
        EXPECT_EQ(home().active_mode(), ActiveMode::proxy);
        // No progress text is left once connected.
        EXPECT_EQ(notice(), "");
        EXPECT_FALSE(home().stats_frame()->isHidden());
        EXPECT_EQ(home().up_speed()->text(), "0.0 B/s") << "the first tick ran";
        EXPECT_EQ(home().header()->bg(), QColor(client::ui::COLOR_HERO_CONNECTED));
        EXPECT_EQ(client::ui::text_color(home().hint()), QColor("#dbeafe"));
        EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
        EXPECT_GT(home().card()->height(), 170) << "room for the statistics panel";
        if (std::string(c.region) == "overseas") {
            shot("home_connected_proxy");
        }

        press_ring();
        EXPECT_EQ(status(), "断开中...");
        settle();
        EXPECT_EQ(status(), "已断开，点击按钮连接");
        EXPECT_EQ(home().ring()->state(), "disconnected");
        EXPECT_EQ(home().active_mode(), ActiveMode::none);
        EXPECT_EQ(notice(), "");
        EXPECT_TRUE(home().stats_frame()->isHidden());
        EXPECT_EQ(home().up_speed()->text(), "0 B/s");
        EXPECT_EQ(home().card()->height(), 170);
        // Never set before the connection: removed again, not left switched off.
        EXPECT_EQ(settings->read_dword("ProxyEnable"), std::nullopt);
        EXPECT_FALSE(home().stats_job().isActive());
    }
}

TEST_F(HomeTest, WireGuardConnectsFromTheRingAndIgnoresPressesWhileBusy) {
    start_service();
    login();
    open_app();
    wait_regions();
    home().select_region("mainland_2");
    press_ring();
    press_ring();  // busy: ignored
    EXPECT_EQ(status(), "连接中...");
    shot("home_connecting");
    settle();
    EXPECT_EQ(status(), "已连接 · 大陆通道 · 华南");
    EXPECT_EQ(home().active_mode(), ActiveMode::wireguard);
    // One install command proves that the second press started nothing; the status text alone
    // would look the same.
    EXPECT_EQ(count_lines(wireguard, "/installtunnelservice"), 1);
    EXPECT_TRUE(home().stats_job().isActive());
    EXPECT_TRUE(home().usage_job().isActive());
    // In milliseconds: 3,600,000 is one hour.
    EXPECT_EQ(home().usage_job().interval(), 3'600'000);
    shot("home_connected_wireguard");

    press_ring();
    settle();
    EXPECT_EQ(status(), "已断开，点击按钮连接");
    EXPECT_EQ(count_lines(wireguard, "/uninstalltunnelservice"), 1);
    EXPECT_FALSE(home().usage_job().isActive());
}

TEST_F(HomeTest, PressWithoutLoginShowsRegistrationAndStartsNothing) {
    start_service();
    open_app();
    // Lets start-up work end first, so that the thread count below speaks only of the press.
    settle();
    press_ring();
    EXPECT_FALSE(home().connecting());
    EXPECT_EQ(app->current(), app->frame("register"));
    EXPECT_EQ(home().core()->live_threads(), 0);
}

TEST_F(HomeTest, WatchdogGivesUpAndALateSuccessStillConnects) {
    start_service();
    login();
    auto options = fast_options();
    // Short enough for the test to run into it while the worker is held back. It must be set
    // before the application opens.
    options.watchdog = 150ms;
    open_app(options);
    wait_regions();
    home().select_region("mainland_2");
    // Armed before the press, so the worker is certain to stop at the held step.
    holding->hold("wireguard");
    press_ring();
    ASSERT_TRUE(holding->wait_held(10s));
    // Only the watchdog can end the connecting state here, since the worker is still held.
    ASSERT_TRUE(wait_for([&] { return !home().connecting(); }));
    EXPECT_EQ(notice(), "连接超时，请检查网络或换手机热点后重试");
    EXPECT_EQ(notice_color(), QColor("#ef4444"));
    EXPECT_EQ(home().ring()->state(), "disconnected");
    EXPECT_EQ(status(), "已断开，点击按钮连接");

    // The worker still drives the manager: a second one is refused.
    press_ring();
    EXPECT_FALSE(home().connecting());
    EXPECT_EQ(notice(), "上一次操作仍在进行，请稍候再试");

    holding->release();
    settle();
    // The held worker finishes after the screen has given up, and its result is still taken:
    // status and statistics switch to connected.
    EXPECT_EQ(status(), "已连接 · 大陆通道 · 华南");
    EXPECT_TRUE(home().stats_job().isActive());
    // Still one install, so the refused press did not queue another attempt for later.
    EXPECT_EQ(count_lines(wireguard, "/installtunnelservice"), 1);

    // Once it has ended, presses work again.
    press_ring();
    EXPECT_EQ(status(), "断开中...");
    settle();
    EXPECT_EQ(status(), "已断开，点击按钮连接");
}

TEST_F(HomeTest, LeftoverTunnelCountsAsConnectedAndADisconnectLeavesItAlone) {
    start_service();
    login();
    wireguard.set_service(test_support::ServiceState::running);
    wireguard.set_removable(false);  // the start-up clean-up cannot remove it
    open_app();
    settle();
    EXPECT_THAT(status().toStdString(), ::testing::StartsWith("已连接 · 境外通道 · "));
    const auto runs_before = wireguard.command_lines().size();
    press_ring();
    EXPECT_EQ(status(), "断开中...");
    settle();
    // Questions only: whether it runs and whose it is.
    for (auto i = runs_before; i < wireguard.command_lines().size(); ++i)
        EXPECT_THAT(wireguard.command_lines()[i],
                    ::testing::AnyOf(::testing::HasSubstr("sc.exe query"),
                                     ::testing::HasSubstr("sc.exe qc")));
    EXPECT_THAT(status().toStdString(), ::testing::StartsWith("已连接 · 境外通道 · "))
        << "the service still runs";
}

// Another Windows account's tunnel runs under the same name: this user is not connected, and
// the ring says why it cannot connect instead of adopting or removing that tunnel.
TEST_F(HomeTest, AnotherAccountsTunnelIsNeitherShownAsOursNorTouched) {
    start_service();
    login();
    wireguard.set_service(test_support::ServiceState::running);
    wireguard.set_owner_config(R"(C:\Users\bob\.tarnvale\Tarnvale.conf)");
    open_app();
    wait_regions();
    settle();
    EXPECT_FALSE(home().core()->is_connected());
    home().select_region("mainland_2");
    press_ring();
    settle();
    EXPECT_EQ(notice(), "另一个 Windows 账户正在使用 VPN 连接，请先在该账户中断开");
    EXPECT_EQ(home().active_mode(), ActiveMode::none);
    EXPECT_EQ(wireguard.service(), test_support::ServiceState::running);
    EXPECT_EQ(count_lines(wireguard, "/installtunnelservice"), 0);
    EXPECT_EQ(count_lines(wireguard, "/uninstalltunnelservice"), 0);
    EXPECT_EQ(count_lines(wireguard, " stop "), 0);
}

TEST_F(HomeTest, LogoutWhileConnectedDisconnectsFirstThenClearsTheSession) {
    start_service();
    login();
    open_app();
    wait_regions();
    home().select_region("overseas");
    press_ring();
    settle();
    ASSERT_EQ(home().active_mode(), ActiveMode::proxy);

    bool called = false;
    QString status_at_callback;
    home().logout([&] {
        called = true;
        // Captured inside the callback, because reading the status afterwards could not show that
        // the disconnect came before it.
        status_at_callback = status();
    });
    ASSERT_TRUE(wait_for([&] { return called; }));
    EXPECT_EQ(status_at_callback, "已断开，点击按钮连接");
    EXPECT_EQ(settings->read_dword("ProxyEnable"), std::nullopt);
    EXPECT_FALSE(client::api::is_logged_in());
    EXPECT_FALSE(std::filesystem::exists(client::api::session_file()));
    EXPECT_FALSE(home().stats_job().isActive());
    EXPECT_EQ(home().active_mode(), ActiveMode::none);
}

TEST_F(HomeTest, ClosingTheWindowGivesTheProxySettingsBackButLeavesWireGuardUp) {
    start_service();
    login();
    open_app();
    wait_regions();
    home().select_region("mainland");
    press_ring();
    settle();
    ASSERT_EQ(settings->read_dword("ProxyEnable"), 1u);
    app->close();
    // Read straight after close() with no settling in between, so the restore must have finished
    // within the call.
    EXPECT_EQ(settings->read_dword("ProxyEnable"), std::nullopt);
    EXPECT_FALSE(home().core()->proxy.connected);

    open_app();
    wait_regions();
    home().select_region("mainland_2");
    press_ring();
    settle();
    ASSERT_EQ(home().active_mode(), ActiveMode::wireguard);
    app->close();
    // Closing leaves the tunnel up: no removal command was run, and the manager still reports a
    // connection.
    EXPECT_EQ(count_lines(wireguard, "/uninstalltunnelservice"), 0);
    EXPECT_TRUE(home().core()->vpn.connected());
}

// Proxy settings whose writes wait for a release once armed, like a registry that hangs.
class StuckSettings : public client::platform::MemoryInternetSettings {
  public:
    void write_dword(const std::string& name, std::uint32_t value) override {
        hold();
        MemoryInternetSettings::write_dword(name, value);
    }
    void delete_value(const std::string& name) override {
        hold();
        MemoryInternetSettings::delete_value(name);
    }
    void write_connection(const std::string& name,
                          const client::platform::ConnectionProxy& state) override {
        hold();
        MemoryInternetSettings::write_connection(name, state);
    }
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        armed_ = false;
        cv_.notify_all();
    }
    bool stuck() {
        std::lock_guard lock(mutex_);
        return stuck_;
    }

  private:
    // Passes straight through unless armed. The wait gives up the mutex, so release() and stuck()
    // can run from another thread, and the condition is checked again after every wake-up. stuck_
    // stays true after a release: it records that a write was held, not that one is waiting now.
    void hold() {
        std::unique_lock lock(mutex_);
        if (armed_) {
            stuck_ = true;
            cv_.wait(lock, [&] { return !armed_; });
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false, stuck_ = false;
};

TEST_F(HomeTest, ClosingTheWindowWaitsForTheProxySettingsOnlyWithinItsBudget) {
    start_service();
    login();
    auto stuck_owned = std::make_unique<StuckSettings>();
    // The plain pointer is kept because ownership moves to the fixture on the next line, while the
    // test still has to arm and release the object.
    StuckSettings* stuck = stuck_owned.get();
    next_settings = std::move(stuck_owned);
    // Set before the application opens; it limits how long close() may wait for the restore.
    exit_budget = 100ms;
    open_app();
    home().select_region("mainland");
    press_ring();
    settle();
    ASSERT_EQ(settings->read_dword("ProxyEnable"), 1u);
    // Armed only once connected, otherwise the writes that switch the proxy on would hang as well.
    stuck->arm();
    app->close();
    // close() came back while the restore was still held up.
    EXPECT_TRUE(wait_for([&] { return stuck->stuck(); })) << "the restore was under way";
    // The restore is held before it changes anything, so the proxy still reads as switched on.
    EXPECT_EQ(settings->read_dword("ProxyEnable"), 1u);
    // Lets the held restore go on; the wait below shows that it completes although the window has
    // already closed.
    stuck->release();
    EXPECT_TRUE(wait_for([&] { return settings->read_dword("ProxyEnable") == std::nullopt; }));
}

// In proxy mode the speed labels show what the relays move: a download that runs through the
// local SOCKS5 port shows up at the next tick, and a quiet tick after it reads zero again.
TEST_F(HomeTest, ProxySpeedsFollowATransfer) {
    start_service();
    login();
    auto options = fast_options();
    options.proxy.speed_sample = 0;
    open_app(options);
    wait_regions();
    home().select_region("overseas");
    press_ring();
    settle();
    ASSERT_EQ(home().active_mode(), ActiveMode::proxy);

    // A destination that sends its bytes and holds the connection until the test is done.
    constexpr std::size_t body = 256 * 1024;
    // Port 0 lets the system pick a free port, which is read back below for the request.
    client::proxy::TcpListener listener("127.0.0.1", 0, 1);
    std::promise<void> done;
    // The future is moved into the thread. Waiting on it keeps the peer socket open after the data
    // is sent, so the connection does not end before the speeds are read.
    std::thread destination([&, finished = done.get_future()] {
        try {
            auto peer = listener.accept(10.0);
            if (!peer) return;
            peer->sendall(std::string(body, 'x'));
            finished.wait();
        } catch (const std::exception&) {
            // The test fails on its own side.
        }
    });
    auto sock =
        client::proxy::TcpSocket::connect("127.0.0.1", home().core()->proxy.socks_port(), 3.0);
    sock->settimeout(5.0);
    const int port = listener.port();
    // Greeting and connect request go out together, without waiting for the first reply. The
    // length of 11 is given because the bytes include zeros, at which a plain C string would end.
    // The port follows with its high byte first: 8080 would be sent as 0x1f, 0x90.
    sock->sendall(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                  char(port >> 8) + char(port & 0xff));
    std::size_t got = 0;
    char buf[65536];
    // The proxy's own replies come ahead of the data: 2 bytes to the SOCKS5 greeting and 10 to the
    // request. The total is 12 + 262,144 = 262,156 bytes, which recv() hands over in pieces of any
    // size.
    while (got < 12 + body) {
        const auto n = sock->recv(buf, sizeof buf);
        // Zero means the other side closed; the check after the loop then reports how much
        // arrived.
        if (n == 0) break;
        got += n;
    }
    ASSERT_EQ(got, 12 + body);

    // Ticks are called by hand: the first covers the transfer, the second a span in which nothing
    // moved.
    home().tick();
    const QString during = home().down_speed()->text();
    // Accepts any unit ending in "B/s", as the exact speed depends on the time between ticks; it
    // only must not be zero.
    EXPECT_TRUE(during.endsWith("B/s") && !during.startsWith("0.0 ")) << during.toStdString();
    home().tick();
    EXPECT_EQ(home().down_speed()->text(), "0.0 B/s");
    // Has to come before join(), since the thread waits for this value before it ends.
    done.set_value();
    destination.join();
    sock->close();
    shot("home_proxy_speed");
}

}  // namespace
}  // namespace home_test
