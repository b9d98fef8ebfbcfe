#include "client/ui/app.h"
#include "client/ui/guarded.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QStackedLayout>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <stdexcept>

#include "client/connect/proxy_journal.h"
#include "client/guard/crash_reports.h"
#include "client/guard/guard_watch.h"
#include "client/guard/restore.h"
#include "client/log/log.h"
#include "client/paths.h"
#include "client/platform/internet_settings.h"
#include "client/platform/process_runner.h"
#include "client/ui/diagnostics_action.h"
#include "client/ui/home_frame.h"
#include "client/ui/login_frame.h"
#include "client/ui/profile_frame.h"
#include "client/ui/register_frame.h"
#include "client/ui/screen_fit.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/tray.h"

namespace client::ui {

AppParts AppParts::real() {
    AppParts parts;
    parts.internet_settings = platform::make_internet_settings();
    parts.process_runner = platform::make_process_runner();
    parts.logon_task = platform::make_logon_task();
    try {
        parts.proxy_watch = guard::make_guard_watch();
    } catch (const std::exception& e) {
        // Without a guard a crash is still healed at the next start.
        qWarning("PeloraVPN: no guard for the proxy: %s", e.what());
    }
    return parts;
}

void apply_light_appearance() {
    // Fusion with an explicit light palette: the system's dark mode is not followed.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(COLOR_BG));
    palette.setColor(QPalette::WindowText, QColor(COLOR_TEXT));
    palette.setColor(QPalette::Base, QColor("#ffffff"));
    palette.setColor(QPalette::AlternateBase, QColor("#f3f4f6"));
    palette.setColor(QPalette::Text, QColor(COLOR_TEXT));
    palette.setColor(QPalette::PlaceholderText, QColor(COLOR_TEXT_MUTED));
    palette.setColor(QPalette::Button, QColor("#f3f4f6"));
    palette.setColor(QPalette::ButtonText, QColor(COLOR_TEXT));
    palette.setColor(QPalette::Highlight, QColor(COLOR_PRIMARY));
    palette.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    palette.setColor(QPalette::Link, QColor(COLOR_PRIMARY));
    palette.setColor(QPalette::ToolTipBase, QColor("#ffffff"));
    palette.setColor(QPalette::ToolTipText, QColor(COLOR_TEXT));
    QApplication::setPalette(palette);
    // Without one family for the whole window Qt falls back glyph by glyph: Latin and Chinese
    // from different faces, full-width punctuation spaced out.
    QApplication::setFont(QFont(ui_font_family()));
}

App::App(AppParts parts, AppOptions options)
    : QWidget(nullptr), parts_(std::move(parts)), options_(options) {
    if (!parts_.internet_settings) throw std::invalid_argument("App needs internet settings");
    if (!parts_.process_runner) throw std::invalid_argument("App needs a process runner");

    start_window_log();
    apply_light_appearance();
    setWindowTitle(QString::fromUtf8(APP_TITLE));
    setFixedSize(APP_WIDTH, APP_HEIGHT);
    setAutoFillBackground(true);
    // Password fields show a bullet, whatever the platform's default mask is.
    setStyleSheet("QLineEdit { lineedit-password-character: 8226; }");
    apply_icon();
    if (parts_.proxy_watch && !options_.home.proxy.watch)
        options_.home.proxy.watch = parts_.proxy_watch;

    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->setSpacing(0);
    container_ = new QWidget(this);
    container_->setAutoFillBackground(true);
    fill->addWidget(container_);
    stack_ = new QStackedLayout(container_);
    stack_->setContentsMargins(0, 0, 0, 0);

    auto add = [this](const char* name, Screen* screen) {
        frames_.emplace(QString::fromLatin1(name), screen);
        stack_->addWidget(screen);
    };
    add("login", new LoginFrame(container_, *this));
    add("register", new RegisterFrame(container_, *this));
    add("home",
        new HomeFrame(container_, *this,
                      HomeDeps{*parts_.process_runner, *parts_.internet_settings, options_.home}));
    add("profile", new ProfileFrame(container_, *this));

    // After every screen exists and before any is shown. A journal an earlier run left gives
    // the user's own settings back; without one a proxy still pointing at us is switched off.
    const auto journal = options_.home.proxy.journal_file.empty()
                             ? proxy::proxy_journal_file()
                             : options_.home.proxy.journal_file;
    const std::string recovered =
        parts_.logon_task
            ? guard::restore_from_journal(*parts_.internet_settings, *parts_.logon_task, journal)
                  .message
            : proxy::recover_proxy_at_start(*parts_.internet_settings, journal).message;
    if (!recovered.empty()) qWarning("PeloraVPN: %s", recovered.c_str());
    const bool crashed = guard::take_unreported_crashes(guard::crash_folder());

    // Qt emits this on every way out of the event loop, and on Windows also when the user's
    // session ends (WM_ENDSESSION), just before the system ends the process.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { shutdown_for_exit(); });
    tray_ = new Tray(*this, *home());

    show(QStringLiteral("home"));
    if (crashed) {
        qWarning("PeloraVPN: %s", guard::CRASH_NOTICE);
        // After the home screen's on_show, which clears its notice.
        QTimer::singleShot(0, this, [this] {
            if (HomeFrame* home_frame = home())
                home_frame->show_start_notice(QString::fromUtf8(guard::CRASH_NOTICE));
        });
    }
}

// Screens are children of the container and go with it, after the tray that follows the home
// screen; the parts outlive them.
App::~App() {
    delete tray_;
    delete container_;
    log::info("the window is gone");
    log::stop();
}

void App::apply_icon() {
    // Best effort: without a usable icon file the window keeps the default icon.
    try {
        const auto path = app_icon_path();
        if (!path) return;
        // Through UTF-16: string() would go through the ANSI code page on Windows.
        QIcon icon(QString::fromStdU16String(path->u16string()));
        if (!icon.isNull()) setWindowIcon(icon);
    } catch (...) {
    }
}

Screen* App::frame(const QString& name) const {
    const auto it = frames_.find(name);
    return it == frames_.end() ? nullptr : it->second;
}

HomeFrame* App::home() const { return qobject_cast<HomeFrame*>(frame(QStringLiteral("home"))); }

Screen* App::current() const { return qobject_cast<Screen*>(stack_->currentWidget()); }

void App::show(const QString& name) {
    Screen* screen = frame(name);
    if (!screen) throw std::invalid_argument("unknown screen: " + name.toStdString());
    stack_->setCurrentWidget(screen);
    screen->raise();
    screen->place_focus();
    QTimer::singleShot(0, screen, [screen] { screen->run_on_show(); });
}

void App::fit_to_screen() {
    guarded("placing the window", [this] { place_inside_screen(*this); });
}

void App::shutdown_for_exit() {
    if (shut_down_) return;
    shut_down_ = true;
    // A proxy connection that outlived the window would leave every program of the user pointed
    // at dead local ports, so the home screen gets a bounded chance to restore the settings.
    guarded("restoring proxy settings at exit", [this] {
        if (HomeFrame* home_frame = home()) home_frame->shutdown_for_exit(options_.exit_budget);
    });
}

void App::closeEvent(QCloseEvent* event) {
    shutdown_for_exit();
    event->accept();
}

}  // namespace client::ui
