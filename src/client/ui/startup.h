#pragma once

#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client/update/update_check.h"

class QWidget;

namespace client::ui {

class App;

// The start-up sequence: builds the window with `make_app`, draws it, schedules the release
// check 300 ms later and runs the event loop. Returns the exit status: 0 when the loop ended,
// 1 after a failure (shown in an error box first). Needs a QApplication.
int run_client(const std::function<std::unique_ptr<App>()>& make_app);

// Where the one-instance claim lives and how long a later start waits for the running one.
struct InstanceOptions {
    std::string name = "PeloraVPN";
    std::filesystem::path folder;  // empty: the data folder beside the session file
    std::chrono::milliseconds knock_wait{5000};
};

// run_client for the one instance of the user: a later start asks the running client to show
// and raise its window, then returns 0 at once, touching neither the ports nor the settings.
// The first also routes the system's exit signals into the window's shutdown path.
int run_single_client(const std::function<std::unique_ptr<App>()>& make_app,
                      const InstanceOptions& options = {});

// A modal error box titled "PeloraVPN 启动失败", owned by a hidden window of its own.
void show_fatal_error(const QString& message);

// A modal yes/no question owned by `parent`, buttons "是" and "否", the text shown as plain
// text; true for "是".
bool ask_yes_no(QWidget* parent, const QString& title, const QString& message);

// The release check with the window as the owner of its question; closes the window when the
// user chose to download. Every failure is ignored.
void check_update_later(App& app, const UpdateCheckOptions& options = {});

}  // namespace client::ui
