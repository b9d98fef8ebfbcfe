#include "ui_env.h"

#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ui_test {
namespace {

std::string private_dir(const char* tag) {
    std::string pattern = "/tmp/pelora-ui-" + std::string(tag) + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    chmod(pattern.c_str(), 0700);
    return pattern;
}

}  // namespace

QApplication& qt_app() {
    static QApplication* app = [] {
        setenv("XDG_RUNTIME_DIR", private_dir("run").c_str(), 1);
        setenv("HOME", private_dir("home").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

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
    made.settings = settings.get();
    client::ui::AppParts parts;
    parts.internet_settings = std::move(settings);
    parts.process_runner = client::platform::make_process_runner();
    made.app = std::make_unique<client::ui::App>(std::move(parts));
    return made;
}

}  // namespace ui_test
