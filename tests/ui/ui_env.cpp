#include "ui_env.h"

#include "client/paths.h"
#include "client/ui/widgets/side_menu.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>
#include <stdexcept>

namespace ui_test {
namespace {

// Left in place for the whole run: the variables below point into it. QTemporaryDir makes the
// folder owner-only where the system has such modes.
QByteArray private_dir(const char* tag) {
    auto* dir = new QTemporaryDir(QDir::tempPath() + "/pelora-ui-" + tag + "-XXXXXX");
    // Thrown while qt_app's static is being initialised, this leaves it unset, and the next call
    // tries again.
    if (!dir->isValid()) throw std::runtime_error("cannot create a private folder");
    return QDir::toNativeSeparators(dir->path()).toLocal8Bit();
}

}  // namespace

QApplication& qt_app() {
    static QApplication* app = [] {
        qputenv("XDG_RUNTIME_DIR", private_dir("run"));
        qputenv("HOME", private_dir("home"));
        // A platform chosen by the caller is kept, so the tests can also run on a real display.
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for its whole life, so they must be
        // static too.
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

PrivateDataDir::PrivateDataDir() {
    client::testing::set_data_dir_override(scratch_.path() / ".tarnvale");
}

PrivateDataDir::~PrivateDataDir() { client::testing::set_data_dir_override({}); }

QString save_shot(QWidget* widget, const QString& name) {
    QDir().mkpath(UI_SHOT_DIR);
    const QString path = QString(UI_SHOT_DIR) + "/" + name + ".png";
    widget->grab().save(path);
    return path;
}

TestApp make_app(std::unique_ptr<client::platform::MemoryInternetSettings> settings) {
    qt_app();
    if (!settings) settings = std::make_unique<client::platform::MemoryInternetSettings>();
    TestApp made;
    // Taken before the move below empties the unique_ptr. It is valid only as long as the window
    // that owns the settings.
    made.settings = settings.get();
    client::ui::AppParts parts;
    parts.internet_settings = std::move(settings);
    parts.process_runner = client::platform::make_process_runner();
    made.app = std::make_unique<client::ui::App>(std::move(parts));
    return made;
}

QPushButton* menu_entry(const QString& text) {
    QWidget* menu = client::ui::SideMenu::current();
    if (!menu) return nullptr;
    for (auto* button : menu->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

}  // namespace ui_test
