#include "client/ui/startup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "client/paths.h"
#include "client/platform/single_instance.h"
#include "client/ui/app.h"
#include "client/ui/exit_signals.h"
#include "client/ui/post_to_ui.h"
#include "client/update/update_check.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define PELORA_HAS_CXXABI 1
#endif

namespace client::ui {
namespace {

#ifdef PELORA_HAS_CXXABI
std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}
#else
std::string type_name(const std::type_info& type) { return type.name(); }
#endif

QString error_text(const std::exception& error) {
    const std::string what = error.what();
    return QString::fromStdString(what.empty() ? type_name(typeid(error)) : what);
}

// A later start knocked: the window comes to the front as the user expects from launching it.
void bring_forward(App& window) {
    if (window.isMinimized()) window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
    std::fprintf(stderr, "PeloraVPN: 又一次启动，已显示本窗口\n");
    std::fflush(stderr);
}

// Where a later start's knock lands: the window, once it exists. UI thread only.
struct KnockTarget {
    QPointer<App> window;
};

}  // namespace

void show_fatal_error(const QString& message) {
    QWidget owner;
    try {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("PeloraVPN 启动失败"), message,
                        QMessageBox::Ok, &owner);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    } catch (...) {
        // Nothing more can be shown; the exit status still tells.
    }
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& message) {
    QMessageBox box(QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No,
                    parent);
    // The release notes come from the service: shown as written, never as markup.
    box.setTextFormat(Qt::PlainText);
    // Qt's own button texts are English unless its translations ship with the client.
    box.button(QMessageBox::Yes)->setText(QStringLiteral("是"));
    box.button(QMessageBox::No)->setText(QStringLiteral("否"));
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void check_update_later(App& app, const UpdateCheckOptions& options) {
    try {
        UpdatePrompt prompt;
        prompt.ask = [&app](const std::string& title, const std::string& message) {
            return ask_yes_no(&app, QString::fromStdString(title), QString::fromStdString(message));
        };
        prompt.open_url = [](const std::string& url) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
        };
        if (check_for_update(prompt, options)) app.close();
    } catch (...) {
        // The release check is optional: the client goes on without it.
    }
}

int run_client(const std::function<std::unique_ptr<App>()>& make_app) {
    try {
        std::unique_ptr<App> app = make_app();
        app->show();
        QApplication::processEvents();
        app->fit_to_screen();
        // Closed while it was first drawn: Qt quits on the last window only once the loop runs.
        if (!app->isVisible()) return 0;
        App* window = app.get();
        QTimer::singleShot(300, window, [window] { check_update_later(*window); });
        // A signal handled while the first frame was drawn has already shut the window down.
        if (!window->shut_down()) QApplication::exec();
        return 0;
    } catch (const std::exception& error) {
        show_fatal_error(error_text(error));
    } catch (...) {
        show_fatal_error(QStringLiteral("unknown error"));
    }
    return 1;
}

int hand_over(platform::SingleInstance& running, std::chrono::milliseconds step,
              const std::function<void(const QString&)>& tell) {
    if (running.knock(step)) {
        std::fprintf(stderr, "PeloraVPN 已在运行，已切换到它的窗口\n");
        return 0;
    }
    std::fprintf(stderr, "%s\n", NOT_RESPONDING_TEXT);
    std::fflush(stderr);
    tell(QString::fromUtf8(NOT_RESPONDING_TEXT));
    return 1;
}

int run_single_client(const std::function<std::unique_ptr<App>()>& make_app,
                      const InstanceOptions& options) {
    std::unique_ptr<platform::SingleInstance> instance;
    try {
        instance = std::make_unique<platform::SingleInstance>(
            options.name, options.folder.empty() ? data_dir() : options.folder);
    } catch (const std::exception& e) {
        // Without a claim the client still runs: refusing to start would be worse.
        qWarning("PeloraVPN: cannot tell whether another copy runs: %s", e.what());
    }
    if (instance && !instance->primary())
        return hand_over(*instance, options.step, show_fatal_error);

    // Listening from the claim on: a start while the window is still being built finds the
    // channel at once instead of waiting for it. The answer does not wait for the UI thread,
    // which blocks for seconds at times (the release check, a login): a busy copy is not a
    // hung one. A copy that is stopped or hung as a whole answers nothing.
    auto target = std::make_shared<KnockTarget>();
    if (instance) {
        try {
            instance->listen(
                [target] {
                    post_to_ui([target] {
                        if (target->window) bring_forward(*target->window);
                    });
                    return true;
                },
                options.step);
        } catch (const std::exception& e) {
            qWarning("PeloraVPN: later starts cannot reach this window: %s", e.what());
        }
    }
    catch_exit_signals();
    return run_client([&] {
        std::unique_ptr<App> app = make_app();
        route_exit_signals(*app);
        target->window = app.get();
        return app;
    });
}

}  // namespace client::ui
