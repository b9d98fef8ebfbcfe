#include "client/ui/account_attempt.h"

#include <QLabel>
#include <QPushButton>
#include <exception>
#include <filesystem>

#include "client/api/api_error.h"
#include "client/api/device_limit.h"
#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/device_limit_dialog.h"
#include "client/ui/form_parts.h"

namespace client::ui {
namespace {

using nlohmann::ordered_json;

std::string text_field(const ordered_json& answer, const char* key) {
    if (!answer.is_object()) return {};
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Through UTF-16: string() would go through the ANSI code page on Windows. Never throws, as it
// runs inside an error handler.
QString path_text(const std::filesystem::path& path) {
    try {
        return QString::fromStdU16String(path.u16string());
    } catch (const std::exception&) {
        return QString::fromLocal8Bit(path.string().c_str());
    }
}

void show_error(const AttemptView& view, const QString& text) {
    if (view.error) view.error->setText(text);
}

// Stores the session of a successful answer; false (with the reason shown) when it cannot.
bool store_session(const AttemptView& view, const ordered_json& answer,
                   const QString& typed_email) {
    const std::string token = text_field(answer, "token");
    if (token.empty()) {
        // Without a token the client could not act as this user: better to say so than to
        // pretend the user is logged in.
        show_error(view, QStringLiteral("服务器返回的登录信息不完整，请稍后重试"));
        return false;
    }
    std::string email = text_field(answer, "email");
    if (email.empty()) email = typed_email.toStdString();
    api::save_session(token, text_field(answer, "username"), email);
    return true;
}

}  // namespace

void run_account_attempt(const AttemptView& view, const QString& typed_email, AccountCall call,
                         const std::string& revoke_session_id) {
    if (!view.button || !view.app) return;
    form::set_busy(view.button, true, view.idle_text, view.busy_text);
    try {
        const ordered_json answer = call(revoke_session_id);
        if (store_session(view, answer, typed_email)) {
            show_error(view, QString());
            view.app->show(QStringLiteral("profile"));
        }
    } catch (const api::ApiError& e) {
        if (auto data = api::parse_device_limit_error(e)) {
            show_error(view, QString());
            if (view.screen && view.error)
                show_device_limit(view.screen, view.error, *data,
                                  [view, typed_email, call](const std::string& chosen) {
                                      run_account_attempt(view, typed_email, call, chosen);
                                  });
        } else {
            show_error(view, QString::fromStdString(e.message()));
        }
    } catch (const std::filesystem::filesystem_error& e) {
        show_error(view, QStringLiteral("无法保存本地数据：%1").arg(path_text(e.path1())));
    } catch (const std::exception& e) {
        show_error(view, QStringLiteral("操作失败：%1").arg(QString::fromUtf8(e.what())));
    }
    if (view.button) form::set_busy(view.button, false, view.idle_text, view.busy_text);
}

}  // namespace client::ui
