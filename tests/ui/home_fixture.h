#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/platform/internet_settings.h"
#include "client/ui/app.h"
#include "client/ui/home_frame.h"
#include "support/fake_process_runner.h"
#include "support/scratch_dir.h"
#include "tools/dev_service/dev_service.h"

namespace home_test {

using namespace std::chrono_literals;

// Holds runs of one program until released; everything else passes straight through.
class HoldingRunner : public client::platform::ProcessRunner {
  public:
    explicit HoldingRunner(test_support::FakeProcessRunner& inner) : inner_(inner) {}
    client::platform::ProcessResult run(const std::vector<std::string>& argv,
                                        const client::platform::RunOptions& options) override;
    void hold(std::string program);
    void release();
    bool wait_held(std::chrono::milliseconds limit);

  private:
    test_support::FakeProcessRunner& inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string held_program_;
    bool holding_ = false;
    bool entered_ = false;
};

// One home screen in a main window over a fake WireGuard, in-memory proxy settings, a private
// data folder and the stand-in service in-process on ephemeral ports.
class HomeTest : public ::testing::Test {
  protected:
    HomeTest();
    ~HomeTest() override;

    // The service with `tweak` applied, started; the client's requests go to it.
    void start_service(const std::function<void(dev_service::Options&)>& tweak = {});
    // Shortened waits (after start_service, whose web host the local probe fetches from): a 10 s
    // watchdog, one-hour ticks (tests drive them), fast WireGuard checks.
    client::ui::HomeOptions fast_options();
    // The window, built with `options`, its home screen shown and its first on_show run.
    void open_app(client::ui::HomeOptions options);
    // The settings the next open_app hands the window (fresh in-memory ones when none).
    std::unique_ptr<client::platform::MemoryInternetSettings> next_settings;
    std::chrono::milliseconds exit_budget{3000};
    void open_app() { open_app(fast_options()); }
    // Logs the demo user in against the stand-in service (the service must be started).
    void login();

    client::ui::HomeFrame& home() { return *app->home(); }
    // Presses the connect ring as a user would.
    void press_ring();
    // Waits until the screen is no longer busy and every worker has ended.
    void settle(std::chrono::milliseconds limit = 15s);
    // Processes events until `done` holds; false after `limit`.
    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
    // Waits for the service's channel list to reach the screen.
    void wait_regions();

    // Saves the window as <build>/ui_shots/<name>.png once pending layout has run.
    void shot(const QString& name);

    QString status() const;
    QString notice() const;
    QColor notice_color() const;

    test_support::ScratchDir scratch;
    std::filesystem::path wg_dir;
    test_support::FakeProcessRunner wireguard;
    std::unique_ptr<HoldingRunner> holding = std::make_unique<HoldingRunner>(wireguard);
    client::platform::MemoryInternetSettings* settings = nullptr;
    std::unique_ptr<dev_service::Service> service;
    std::string web;                       // host:port of the service's /connecttest.txt
    std::vector<std::string> opened_urls;  // banner links the screen opened
    std::unique_ptr<client::ui::App> app;
    const std::string email = "demo@example.com";
    const std::string password = "demo-password";
};

}  // namespace home_test
