#include "client/ui/login_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/api/operations.h"
#include "client/ui/account_attempt.h"
#include "client/ui/app.h"
#include "client/ui/form_parts.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/app_header.h"

namespace client::ui {

LoginFrame::LoginFrame(QWidget* container, App& app) : Screen(container, app) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new AppHeader(this, app));

    auto* body = new QFrame(this);
    body->setObjectName("loginBody");
    body->setStyleSheet(QString("#loginBody { background: %1; }").arg(COLOR_BG));
    column->addWidget(body, 1);
    auto* b = new QVBoxLayout(body);
    b->setContentsMargins(0, 0, 0, 0);
    b->setSpacing(0);

    b->addSpacing(36);
    form::add_heading(b, body, 44, QStringLiteral("欢迎回来"),
                      QStringLiteral("登录您的 %1 账号").arg(APP_TITLE));
    b->addSpacing(28);
    error_ = form::add_error_label(b, body);

    auto* form_frame = new QWidget(body);
    auto* f = new QVBoxLayout(form_frame);
    f->setContentsMargins(form::FORM_MARGIN, 0, form::FORM_MARGIN, 0);
    f->setSpacing(0);
    email_ =
        form::add_field(f, form_frame, QStringLiteral("邮箱"), QString::fromLatin1(EXAMPLE_EMAIL));
    f->addSpacing(12);
    password_ =
        form::add_field(f, form_frame, QStringLiteral("密码"), QStringLiteral("输入密码"), true);
    f->addSpacing(20);
    button_ = form::primary_button(form_frame, QStringLiteral("登 录"), 44);
    f->addWidget(button_);
    b->addWidget(form_frame);
    form::on_click(button_, [this] { login(); });
    connect(password_, &QLineEdit::returnPressed, this, [this] {
        // Return does not pass through the button, so its enabled state is checked here; otherwise
        // the key could start a login while the button is disabled.
        if (button_->isEnabled()) login();
    });

    const auto links =
        form::add_footer(b, body, QStringLiteral("还没有账号？"), QStringLiteral("立即注册"), 24);
    register_link_ = links.switch_link;
    home_link_ = links.home_link;

    form::on_click(register_link_, [this] { app_.show(QStringLiteral("register")); });
    form::on_click(home_link_, [this] { app_.show(QStringLiteral("home")); });
}

void LoginFrame::show_with_error(const QString& error, const QString& email) {
    pending_error_ = error;
    pending_email_ = email;
    app_.show(QStringLiteral("login"));
}

void LoginFrame::on_show() {
    error_->setText(pending_error_);
    email_->setText(pending_email_);
    pending_error_.clear();
    pending_email_.clear();
    password_->clear();
    place_focus();
}

QWidget* LoginFrame::focus_target() {
    // With the address kept from an expired login, the password is what is left to type.
    return email_->text().isEmpty() ? static_cast<QWidget*>(email_) : password_;
}

void LoginFrame::login() {
    // An e-mail of spaces only becomes empty here and is refused below, while a password of spaces
    // passes.
    const QString email = email_->text().trimmed();
    const QString password = password_->text();  // as typed: spaces belong to it
    if (email.isEmpty() || password.isEmpty()) {
        error_->setText(QStringLiteral("请填写邮箱和密码"));
        return;
    }
    AttemptView view{
        &app_, this, error_, button_, QStringLiteral("登 录"), QStringLiteral("登录中...")};
    const std::string e = email.toStdString();
    const std::string p = password.toStdString();
    // The lambda owns copies of both strings, so the request does not depend on the fields, which
    // on_show may empty.
    run_account_attempt(view, email,
                        [e, p](const std::string& revoke) { return api::login(e, p, revoke); });
}

}  // namespace client::ui
