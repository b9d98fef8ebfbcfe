#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

class QLabel;
class QPushButton;
class QWidget;

namespace client::ui {

class App;

// The parts of a login or registration screen an attempt works on.
struct AttemptView {
    QPointer<App> app;
    QPointer<QWidget> screen;
    QPointer<QLabel> error;
    QPointer<QPushButton> button;
    QString idle_text;  // "登 录" / "注 册"
    QString busy_text;  // "登录中..." / "注册中..."
};

// One login or registration request with the values captured when the user submitted; the
// argument is the login id to release ("" for none).
using AccountCall = std::function<nlohmann::ordered_json(const std::string& revoke_session_id)>;

// Runs the request on the UI thread (it blocks, as the window is meant to wait for it) with the
// button busy meanwhile. Success stores the session and shows "profile"; a device-limit refusal
// opens the device dialog, whose confirm runs the same call again with the chosen login id, as
// often as the service refuses; any other failure puts its text in the error label.
// `typed_email` is stored when the answer names no e-mail address.
void run_account_attempt(const AttemptView& view, const QString& typed_email, AccountCall call,
                         const std::string& revoke_session_id = "");

}  // namespace client::ui
