#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "client/update/update_check.h"

class QWidget;

namespace client::ui {

class App;

// The start-up sequence: builds the window with `make_app`, draws it, schedules the release
// check 300 ms later and runs the event loop. Returns the exit status: 0 when the loop ended,
// 1 after a failure (shown in an error box first). Needs a QApplication.
int run_client(const std::function<std::unique_ptr<App>()>& make_app);

// A modal error box titled "PeloraVPN 启动失败", owned by a hidden window of its own.
void show_fatal_error(const QString& message);

// A modal yes/no question owned by `parent`, buttons "是" and "否", the text shown as plain
// text; true for "是".
bool ask_yes_no(QWidget* parent, const QString& title, const QString& message);

// The release check with the window as the owner of its question; closes the window when the
// user chose to download. Every failure is ignored.
void check_update_later(App& app, const UpdateCheckOptions& options = {});

}  // namespace client::ui
