#pragma once

#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client/update/update_check.h"

class QWidget;

namespace client::platform {
class SingleInstance;
}

namespace client::ui {

class App;

// The start-up sequence: builds the window with `make_app`, draws it, schedules the release
// check 300 ms later and runs the event loop. Returns the exit status: 0 when the loop ended,
// 1 after a failure (shown in an error box first). Needs a QApplication.
int run_client(const std::function<std::unique_ptr<App>()>& make_app);

// Where the one-instance claim lives and how long each step of the hand-over between a later
// start and the running client may take.
struct InstanceOptions {
    std::string name = "PeloraVPN";
    std::filesystem::path folder;  // empty: the data folder beside the session file
    std::chrono::milliseconds step{3000};
};

// What a later start says when the running client does not answer.
inline constexpr const char* NOT_RESPONDING_TEXT =
    "PeloraVPN 已在运行，但没有响应。请在任务管理器中结束它后重试。";

// run_client for the one instance of the user: a later start asks the running client to show
// and raise its window, then returns 0 at once, touching neither the ports nor the settings;
// when the running one does not answer, it says so in an error box and returns 1.
// The first also routes the system's exit signals into the window's shutdown path.
int run_single_client(const std::function<std::unique_ptr<App>()>& make_app,
                      const InstanceOptions& options = {});

// The later start's part: knocks on `running` and returns the exit status; `tell` gets
// NOT_RESPONDING_TEXT when nobody answered in time.
int hand_over(platform::SingleInstance& running, std::chrono::milliseconds step,
              const std::function<void(const QString&)>& tell);

// A modal error box titled "PeloraVPN 启动失败", owned by a hidden window of its own.
void show_fatal_error(const QString& message);

// A modal yes/no question owned by `parent`, buttons "是" and "否", the text shown as plain
// text; true for "是".
bool ask_yes_no(QWidget* parent, const QString& title, const QString& message);

// The release check with the window as the owner of its question; closes the window when the
// user chose to download. Every failure is ignored.
void check_update_later(App& app, const UpdateCheckOptions& options = {});

}  // namespace client::ui
