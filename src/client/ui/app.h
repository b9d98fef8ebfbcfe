#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <map>
#include <memory>

#include "client/guard/proxy_watch.h"
#include "client/home/home_options.h"
#include "client/platform/internet_settings.h"
#include "client/platform/logon_task.h"
#include "client/platform/process_runner.h"

class QStackedLayout;

namespace client::ui {

class Screen;
class HomeFrame;
class Tray;

// What the window takes from the operating system; tests hand in fakes.
struct AppParts {
    std::unique_ptr<platform::InternetSettings> internet_settings;
    std::unique_ptr<platform::ProcessRunner> process_runner;
    // The next logon's restore and the guard of a proxy connection; none: neither is used.
    std::unique_ptr<platform::LogonTask> logon_task;
    std::shared_ptr<guard::ProxyWatch> proxy_watch;

    // The real ones of this platform.
    static AppParts real();
};

struct AppOptions {
    // How long closing the window may wait for the user's proxy settings to be restored.
    std::chrono::milliseconds exit_budget{3000};
    // The home screen's waits and its connection managers' options.
    HomeOptions home;
};

// The main window: fixed size, the four screens stacked in one place. UI thread only.
class App : public QWidget {
    Q_OBJECT
  public:
    explicit App(AppParts parts = AppParts::real(), AppOptions options = {});
    ~App() override;

    using QWidget::show;
    // Raises the screen `name` ("login", "register", "home", "profile") and runs its on_show on
    // the next turn of the event loop. Throws std::invalid_argument for any other name.
    void show(const QString& name);

    // Screen name -> screen; filled once by the constructor.
    const std::map<QString, Screen*>& frames() const { return frames_; }
    Screen* frame(const QString& name) const;
    HomeFrame* home() const;
    Screen* current() const;
    QWidget* container() const { return container_; }
    Tray* tray() const { return tray_; }

    // Once shown: moves the window, frame and all, inside its screen's usable area.
    void fit_to_screen();

    // Every orderly end comes here (the window closing, the end of the user's session, a
    // termination signal): a proxy connection gives the user's settings back within the exit
    // budget. Runs once; later calls return at once.
    void shutdown_for_exit();
    bool shut_down() const { return shut_down_; }

    platform::InternetSettings& internet_settings() { return *parts_.internet_settings; }
    platform::ProcessRunner* process_runner() { return parts_.process_runner.get(); }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void apply_icon();

    AppParts parts_;
    AppOptions options_;
    QWidget* container_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    std::map<QString, Screen*> frames_;
    Tray* tray_ = nullptr;
    bool shut_down_ = false;
};

// Sets the light look every widget without explicit colours follows.
void apply_light_appearance();

}  // namespace client::ui
