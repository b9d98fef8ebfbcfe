#pragma once

#include <QString>
#include <memory>

#include "client/platform/internet_settings.h"
#include "client/ui/app.h"

class QApplication;
class QWidget;

namespace ui_test {

// The one QApplication of the test process, created on first use with a private
// XDG_RUNTIME_DIR (0700) and a private HOME, so no test touches the user's files.
QApplication& qt_app();

// Saves widget->grab() as <build>/ui_shots/<name>.png and returns the image path.
QString save_shot(QWidget* widget, const QString& name);

// A main window over in-memory proxy settings; `settings` stays owned by the window.
struct TestApp {
    std::unique_ptr<client::ui::App> app;
    client::platform::MemoryInternetSettings* settings = nullptr;
};
TestApp make_app(std::unique_ptr<client::platform::MemoryInternetSettings> settings = nullptr);

}  // namespace ui_test
