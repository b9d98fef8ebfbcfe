#include "client/ui/startup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "client/ui/app.h"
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
        // Closed while it was first drawn: Qt quits on the last window only once the loop runs.
        if (!app->isVisible()) return 0;
        App* window = app.get();
        QTimer::singleShot(300, window, [window] { check_update_later(*window); });
        QApplication::exec();
        return 0;
    } catch (const std::exception& error) {
        show_fatal_error(error_text(error));
    } catch (...) {
        show_fatal_error(QStringLiteral("unknown error"));
    }
    return 1;
}

}  // namespace client::ui
