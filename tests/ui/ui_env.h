#pragma once

#include <QString>
#include <memory>

#include "client/platform/internet_settings.h"
#include "client/ui/app.h"
#include "support/scratch_dir.h"

class QApplication;
class QPushButton;
class QWidget;

namespace ui_test {

// The one QApplication of the test process, created on first use with a private
// XDG_RUNTIME_DIR (0700) and a private HOME, so no test touches the user's files. Windows
// takes the profile folder from the system instead: a test that stores a session holds a
// PrivateDataDir.
QApplication& qt_app();

// While it lives, the client's data folder is a scratch folder of its own.
class PrivateDataDir {
  public:
    PrivateDataDir();
    ~PrivateDataDir();
    PrivateDataDir(const PrivateDataDir&) = delete;
    PrivateDataDir& operator=(const PrivateDataDir&) = delete;

  private:
    test_support::ScratchDir scratch_;
};

// Saves widget->grab() as <build>/ui_shots/<name>.png and returns the image path.
QString save_shot(QWidget* widget, const QString& name);

// The side menu's entry with this text, while the menu is open; null otherwise.
QPushButton* menu_entry(const QString& text);

// A main window over in-memory proxy settings; `settings` stays owned by the window.
struct TestApp {
    std::unique_ptr<client::ui::App> app;
    client::platform::MemoryInternetSettings* settings = nullptr;
};
TestApp make_app(std::unique_ptr<client::platform::MemoryInternetSettings> settings = nullptr);

}  // namespace ui_test
