#include "client/ui/diagnostics_action.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "client/connect/session_keeper.h"
#include "client/log/build_id.h"
#include "client/log/diagnostics_export.h"
#include "client/log/log.h"
#include "client/paths.h"
#include "client/platform/system.h"
#include "client/platform/user_folders.h"
#include "client/ui/app.h"
#include "client/ui/home_frame.h"
#include "client/ui/post_to_ui.h"
#include "client/ui/theme.h"
#include "client/version.h"

namespace client::ui {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> exporting{false};
QtMessageHandler previous_handler = nullptr;

QString from_path(const std::filesystem::path& path) {
    return QString::fromStdU16String(path.u16string());
}

const char* health_text(proxy::SessionHealth health) {
    switch (health) {
        case proxy::SessionHealth::up:
            return "up";
        case proxy::SessionHealth::healing:
            return "healing";
        case proxy::SessionHealth::refused:
            return "login refused";
        default:
            return "none";
    }
}

const char* mode_text(ActiveMode mode) {
    switch (mode) {
        case ActiveMode::wireguard:
            return "wireguard";
        case ActiveMode::proxy:
            return "proxy";
        default:
            return "none";
    }
}

void open_folder(const std::filesystem::path& dir) {
    if (const auto& hook = diagnostics_action_hooks().open_folder) return hook(dir);
    QDesktopServices::openUrl(QUrl::fromLocalFile(from_path(dir)));
}

void show_box(App& app, const QString& text, bool failed) {
    auto* box = new QMessageBox(failed ? QMessageBox::Warning : QMessageBox::Information,
                                QString::fromUtf8(APP_TITLE), text, QMessageBox::Ok, &app);
    box->setObjectName("diagnosticsMessage");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) {
        const std::string text = "qt: " + message.toStdString();
        if (type == QtWarningMsg)
            log::warn(text);
        else
            log::error(text);
    }
    if (previous_handler) previous_handler(type, context, message);
}

}  // namespace

DiagnosticsActionHooks& diagnostics_action_hooks() {
    static DiagnosticsActionHooks hooks;
    return hooks;
}

void start_window_log() {
    log::start();
    QtMessageHandler old = qInstallMessageHandler(on_qt_message);
    if (old != on_qt_message) previous_handler = old;
    log::info(std::string("PeloraVPN ") + APP_VERSION + " started; build " + log::BUILD_ID + "; " +
              platform::os_version_text() + "; process " +
              std::to_string(platform::current_process_id()) +
              (platform::is_admin() ? "; administrator" : ""));
}

void export_diagnostics_from_menu(App& app) {
    if (exporting.exchange(true)) return;
    // Read on this thread: the settings object belongs to the window.
    log::ExportOptions options;
    const fs::path stand_in = diagnostics_action_hooks().desktop;
    options.target_dir = stand_in;
    options.proxy_state = log::proxy_state_text(&app.internet_settings(), data_dir());
    if (HomeFrame* home = app.home()) {
        options.session_health = health_text(home->core()->proxy.session_health());
        options.connection = mode_text(home->active_mode());
    }
    log::info("diagnostics export requested");
    QPointer<App> owner = &app;
    try {
        std::thread([options = std::move(options), owner]() mutable {
            try {
                std::string error;
                log::ExportResult result;
                try {
                    // A runner of its own: the window's may go before this thread ends.
                    const auto runner = platform::make_process_runner();
                    options.runner = runner.get();
                    result = log::export_diagnostics(options);
                    result.on_desktop = result.on_desktop || !options.target_dir.empty();
                    log::info("diagnostics exported, " + std::to_string(result.bytes) + " bytes");
                } catch (const std::exception& e) {
                    error = e.what();
                    log::error("diagnostics export failed: " + error);
                } catch (...) {
                    error = "unknown error";
                }
                post_to_ui([owner, result, error] {
                    exporting = false;
                    if (!owner) return;
                    if (!error.empty()) {
                        show_box(
                            *owner,
                            QStringLiteral("诊断信息导出失败：") + QString::fromStdString(error),
                            true);
                        return;
                    }
                    const QString name = from_path(result.file.filename());
                    const QString where = result.on_desktop
                                              ? QStringLiteral("诊断信息已导出到桌面")
                                              : QStringLiteral("诊断信息已导出到") +
                                                    from_path(result.file.parent_path());
                    open_folder(result.file.parent_path());
                    show_box(*owner, where + "\n" + name, false);
                });
            } catch (...) {
                // Nothing may leave a thread; without a result the menu takes a new request.
                exporting = false;
            }
        }).detach();
    } catch (...) {
        exporting = false;
        throw;
    }
}

}  // namespace client::ui
