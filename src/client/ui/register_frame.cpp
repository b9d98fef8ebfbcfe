#include "client/ui/register_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <string>

#include "client/api/operations.h"
#include "client/ui/account_attempt.h"
#include "client/ui/app.h"
#include "client/ui/form_parts.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/app_header.h"

namespace client::ui {

std::optional<QString> registration_problem(const QString& username, const QString& phone,
                                            const QString& email, const QString& password,
                                            const QString& confirm) {
    // Passwords are not trimmed, so one made of six spaces passes this test and the length test
    // below.
    if (username.trimmed().isEmpty() || phone.trimmed().isEmpty() || email.trimmed().isEmpty() ||
        password.isEmpty() || confirm.isEmpty())
        return QStringLiteral("请填写完整信息");
    // Counted in characters, not UTF-16 units; any decimal digit of Unicode passes (full-width
    // digits too), the service judges the number itself.
    const QList<uint> digits = phone.trimmed().toUcs4();
    // Stays true for an empty list, so the result counts only together with the size test.
    bool all_digits = true;
    for (uint c : digits) all_digits = all_digits && QChar::isDigit(static_cast<char32_t>(c));
    // Comes before the password checks: with a 10-digit number and two different passwords, the
    // user sees the phone message first.
    if (digits.size() != 11 || !all_digits) return QStringLiteral("请输入 11 位手机号");
    if (password != confirm) return QStringLiteral("两次密码输入不一致");
    // Counts code points: three emoji outside the basic plane are six UTF-16 units but count as 3
    // and are refused.
    if (password.toUcs4().size() < 6) return QStringLiteral("密码至少 6 位");
    return std::nullopt;
}

RegisterFrame::RegisterFrame(QWidget* container, App& app) : Screen(container, app) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new AppHeader(this, app));

    // The form fits the window; the scroll bar appears only for what does not (a long error).
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("registerScroll");
    // Lets the body follow the width of the viewport, which it must do because the horizontal
    // scroll bar is switched off.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The stretch gives the scroll area all the height the header leaves.
    column->addWidget(scroll_, 1);
    auto* body = new QWidget(scroll_);
    body->setObjectName("registerBody");
    // The id selector keeps the background on the body; a bare rule would also apply to its child
    // widgets.
    body->setStyleSheet(QString("#registerBody { background: %1; }").arg(COLOR_BG));
    scroll_->setWidget(body);
    auto* b = new QVBoxLayout(body);
    b->setContentsMargins(0, 0, 0, 0);
    b->setSpacing(0);

    // Gaps a little tighter than the login screen's, so that five fields, the button and both
    // links fit the window's 632 px below the header without a scroll bar.
    b->addSpacing(16);
    form::add_heading(b, body, 40, QStringLiteral("创建账号"),
                      QStringLiteral("注册 %1 开始使用").arg(APP_TITLE));
    b->addSpacing(12);
    error_ = form::add_error_label(b, body);

    auto* form_frame = new QWidget(body);
    auto* f = new QVBoxLayout(form_frame);
    f->setContentsMargins(form::FORM_MARGIN, 0, form::FORM_MARGIN, 0);
    f->setSpacing(0);
    // Captures locals by reference, so it may be used only inside this constructor. The calls
    // below fix the order of the fields from top to bottom.
    auto add_field = [&](const char* caption, const QString& placeholder, bool masked) {
        QLineEdit* field =
            form::add_field(f, form_frame, QString::fromUtf8(caption), placeholder, masked);
        f->addSpacing(8);
        return field;
    };
    username_ = add_field("用户名", QStringLiteral("您的昵称"), false);
    phone_ = add_field("手机", QStringLiteral("11 位手机号"), false);
    email_ = add_field("邮箱", QString::fromLatin1(EXAMPLE_EMAIL), false);
    password_ = add_field("密码", QStringLiteral("至少 6 位"), true);
    confirm_ = add_field("确认密码", QStringLiteral("再次输入密码"), true);
    f->addSpacing(8);
    button_ = form::primary_button(form_frame, QStringLiteral("注 册"), 44);
    f->addWidget(button_);
    b->addWidget(form_frame);
    form::on_click(button_, [this] { submit(); });

    const auto links =
        form::add_footer(b, body, QStringLiteral("已有账号？"), QStringLiteral("返回登录"), 12, 8);
    login_link_ = links.switch_link;
    home_link_ = links.home_link;

    form::on_click(login_link_, [this] { app_.show(QStringLiteral("login")); });
    form::on_click(home_link_, [this] { app_.show(QStringLiteral("home")); });
}

// Clears the passwords too, and scrolls back to the top in case a long error had made the form
// scroll.
void RegisterFrame::on_show() {
    error_->clear();
    for (QLineEdit* field : {username_, phone_, email_, password_, confirm_}) field->clear();
    scroll_->verticalScrollBar()->setValue(0);
}

QWidget* RegisterFrame::focus_target() { return username_; }

void RegisterFrame::submit() {
    const QString username = username_->text().trimmed();
    const QString phone = phone_->text().trimmed();
    const QString email = email_->text().trimmed();
    const QString password = password_->text();
    // The first three texts are already trimmed here, so what is checked is what is sent. The
    // confirmation is passed as typed and goes no further than this comparison.
    if (auto problem = registration_problem(username, phone, email, password, confirm_->text())) {
        error_->setText(*problem);
        return;
    }
    // The first caption repeats the one the constructor gives the button; change both together.
    AttemptView view{
        &app_, this, error_, button_, QStringLiteral("注 册"), QStringLiteral("注册中...")};
    const std::string u = username.toStdString(), ph = phone.toStdString(), e = email.toStdString(),
                      p = password.toStdString();
    // The callable owns UTF-8 copies of the texts, so it does not depend on the fields. The e-mail
    // and password come before the phone in the call; all are strings, so the compiler would not
    // notice a swap. The revoke value is supplied by run_account_attempt and passed on as it is.
    run_account_attempt(view, email, [u, ph, e, p](const std::string& revoke) {
        return api::register_account(u, e, p, ph, revoke);
    });
}

}  // namespace client::ui
