#include "client/ui/profile_frame.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "client/api/api_error.h"
#include "client/api/operations.h"
#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/content_dialog.h"
#include "client/ui/diagnostics_action.h"
#include "client/ui/form_parts.h"
#include "client/ui/home_frame.h"
#include "client/ui/post_to_ui.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/click_parts.h"

namespace client::ui {
namespace {

// Gives an empty string when the answer is no object, the key is missing or the value is not a
// string, so callers need a single test. For example, {"email": 5} gives "" instead of a type
// error.
std::string answer_text(const nlohmann::ordered_json& answer, const char* key) {
    if (!answer.is_object()) return {};
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ProfileFrame::ProfileFrame(QWidget* container, App& app) : Screen(container, app) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame(this);
    header->setObjectName("profileHeader");
    header->setFixedHeight(48);
    header->setStyleSheet(
        QString("#profileHeader { background: %1; border: none; }").arg(COLOR_HERO_CONNECTED));
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(8, 6, 0, 6);
    back_ = new QPushButton(QStringLiteral("← 个人中心"), header);
    back_->setFixedSize(100, 36);
    back_->setCursor(Qt::PointingHandCursor);
    set_pixel_font(back_, 15);
    back_->setStyleSheet(
        "QPushButton { background: transparent; color: white; border: none; border-radius: 6px;"
        " text-align: left; padding-left: 6px; }"
        "QPushButton:hover { background: #1d6fe0; }");
    form::on_click(back_, [this] { app_.show(QStringLiteral("home")); });
    header_row->addWidget(back_, 0, Qt::AlignVCenter);
    header_row->addStretch(1);
    column->addWidget(header);

    auto* hero = new QFrame(this);
    hero->setObjectName("profileHero");
    hero->setFixedHeight(120);
    hero->setStyleSheet(
        QString("#profileHero { background: %1; border: none; }").arg(COLOR_HERO_CONNECTED));
    auto* hero_column = new QVBoxLayout(hero);
    hero_column->setContentsMargins(24, 20, 24, 20);
    hero_column->setSpacing(0);
    name_ = plain_label(QString(), hero);
    set_pixel_font(name_, 20, true);
    set_text_color(name_, Qt::white);
    hero_column->addWidget(name_);
    hero_column->addSpacing(6);
    sub_ = plain_label(QString(), hero);
    set_pixel_font(sub_, 13);
    set_text_color(sub_, QColor("#dbeafe"));
    hero_column->addWidget(sub_);
    hero_column->addStretch(1);
    column->addWidget(hero);

    column->addSpacing(16);
    menu_ = new QFrame(this);
    menu_->setObjectName("profileMenu");
    menu_->setStyleSheet(QString("#profileMenu { background: %1; }").arg(COLOR_BG));
    auto* menu_column = new QVBoxLayout(menu_);
    menu_column->setContentsMargins(0, 0, 0, 0);
    menu_column->setSpacing(0);
    column->addWidget(menu_);
    add_row(QStringLiteral("ℹ"), QStringLiteral("关于PeloraVPN"), [this] { show_about(); });
    add_row(QStringLiteral("📄"), QStringLiteral("免责声明"), [this] { show_disclaimer(); });
    add_row(QStringLiteral("✉"), QStringLiteral("联系我们"), [this] { show_contact(); });
    add_row(QStringLiteral("📦"), QStringLiteral("导出诊断信息"),
            [this] { export_diagnostics_from_menu(app_); });

    logout_ = new QPushButton(QStringLiteral("退出登录"), this);
    logout_->setFixedHeight(44);
    logout_->setCursor(Qt::PointingHandCursor);
    set_pixel_font(logout_, 15);
    logout_->setStyleSheet(
        "QPushButton { background: transparent; color: #ef4444; border: 1px solid #fecaca;"
        " border-radius: 8px; }"
        "QPushButton:hover { background: #fef2f2; }");
    form::on_click(logout_, [this] { logout(); });
    auto* logout_row = new QHBoxLayout;
    logout_row->setContentsMargins(24, 0, 24, 0);
    logout_row->addWidget(logout_);
    column->addSpacing(32);
    column->addLayout(logout_row);
    column->addSpacing(24);
    column->addStretch(1);
}

void ProfileFrame::add_row(const QString& icon, const QString& text, std::function<void()> action) {
    auto* block = menu_->layout();
    // A separator goes before each row except the first, which is recognised by the menu holding
    // no row yet; three rows thus get two lines.
    if (!menu_->findChildren<RowClickArea*>().isEmpty()) {
        auto* line = new QFrame(menu_);
        line->setFixedHeight(1);
        line->setStyleSheet("background: #f0f0f0;");
        auto* line_row = new QHBoxLayout;
        line_row->setContentsMargins(20, 0, 20, 0);
        line_row->addWidget(line);
        // QLayout itself has no addLayout. The cast holds because the constructor gives menu_ a
        // QVBoxLayout, and it must change with that layout.
        static_cast<QVBoxLayout*>(block)->addLayout(line_row);
    }
    auto* row = new RowClickArea(menu_, std::move(action));
    row->setObjectName("profileRow");
    row->setFixedHeight(52);
    row->setStyleSheet("#profileRow { background: transparent; }");
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(20, 0, 0, 0);
    r->setSpacing(0);
    auto* icon_label = new InertLabel(icon, row);
    icon_label->setFixedWidth(36);
    set_emoji_font(icon_label, 18);
    r->addWidget(icon_label);
    // Clicks on the text fall through to the row.
    auto* text_label = plain_label(text, row);
    text_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    set_pixel_font(text_label, 15);
    set_text_color(text_label, QColor(COLOR_TEXT));
    r->addSpacing(4);
    // The text takes the spare width, which keeps the arrow at the right edge whatever the text's
    // length.
    r->addWidget(text_label, 1, Qt::AlignLeft | Qt::AlignVCenter);
    auto* arrow = new InertLabel(QStringLiteral("›"), row);
    set_pixel_font(arrow, 20);
    set_text_color(arrow, QColor("#d1d5db"));
    r->addSpacing(20);
    r->addWidget(arrow);
    r->addSpacing(20);
    block->addWidget(row);
}

// Used after a logout and when on_show finds no token, so the last user's names do not linger on
// the hidden screen.
void ProfileFrame::reset_view() {
    name_->setText(QStringLiteral("未登录"));
    sub_->clear();
}

void ProfileFrame::show_names(const std::string& email, const std::string& username) {
    name_->setText(!email.empty()      ? QString::fromStdString(email).toUpper()
                   : !username.empty() ? QString::fromStdString(username)
                                       : QStringLiteral("未登录"));
    sub_->setText(username.empty() ? QString()
                                   : QStringLiteral("用户名：") + QString::fromStdString(username));
}

// Unlike show_names, an empty value leaves its label alone: an empty e-mail with "bob" changes
// only the second line.
void ProfileFrame::apply_refresh(const std::string& email, const std::string& username) {
    if (!email.empty()) name_->setText(QString::fromStdString(email).toUpper());
    if (!username.empty())
        sub_->setText(QStringLiteral("用户名：") + QString::fromStdString(username));
}

void ProfileFrame::on_show() {
    const std::optional<std::string> token = api::load_token();
    if (!token) {
        reset_view();
        app_.show(QStringLiteral("home"));
        return;
    }
    const std::string email = api::load_email();
    const std::string username = api::load_username();
    show_names(email, username);

    // Made on the UI thread and merely copied by the worker; it turns null when the screen is
    // destroyed.
    QPointer<ProfileFrame> self = this;
    std::thread([self, expected = *token, email, username] {
        // Starting from the stored names means that a field missing from the answer keeps its old
        // value.
        std::string fresh_email = email, fresh_username = username;
        // An exception leaving a std::thread function would end the whole process, so everything
        // is caught here.
        try {
            const auto me = api::get_me();
            if (auto e = answer_text(me, "email"); !e.empty()) fresh_email = e;
            if (auto u = answer_text(me, "username"); !u.empty()) fresh_username = u;
            // Guarded: a logout or another login since this refresh began is never undone.
            if (!expected.empty() && !fresh_email.empty())
                api::save_session_if_current(expected, fresh_username, fresh_email);
        } catch (...) {
            // Best effort: the stored names stay on screen and nothing is reported.
        }
        // The token is loaded again once this runs on the UI thread. After a logout the optional
        // is empty and equals no string, so the names are not applied.
        post_to_ui([self, expected, fresh_email, fresh_username] {
            if (!self) return;
            // Another user's or no session by now: the old answer must not show up.
            if (api::load_token() == expected) self->apply_refresh(fresh_email, fresh_username);
            // Sent after a failed or outdated refresh too: it tells that the attempt is over, not
            // that the names changed.
            emit self->refresh_done();
        });
    }).detach();
}

// Returns the dialog's text box rather than the dialog; load_content finds its way back through
// the box's window.
QTextEdit* ProfileFrame::show_dialog(const QString& title, const QString& content) {
    auto* dialog = new ContentDialog(&app_, title, content);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog->text_box();
}

// Returns at once with a placeholder on show. The loader runs on a worker thread, so it must not
// touch widgets.
ContentDialog* ProfileFrame::load_content(const QString& title,
                                          std::function<std::string()> loader) {
    QTextEdit* box = show_dialog(title, QStringLiteral("加载中..."));
    // The text box's top-level window is the dialog. The guarded pointer turns null if the dialog
    // is destroyed before the text arrives.
    QPointer<ContentDialog> dialog = qobject_cast<ContentDialog*>(box->window());
    std::thread([dialog, loader = std::move(loader)] {
        // Stays empty when the load fails, which keeps a failure apart from a text that loaded but
        // is empty.
        std::optional<std::string> loaded;
        try {
            loaded = loader();
        } catch (...) {
            // Shown as a failed load below.
        }
        post_to_ui([dialog, loaded] {
            // Closed meanwhile: the text has no place to go.
            if (!dialog || !dialog->isVisible()) return;
            // A null pointer stands for the failed load; a loaded text is passed even when it is
            // empty.
            dialog->set_content(content_text(loaded ? &*loaded : nullptr));
        });
    }).detach();
    return dialog;
}

// The loaders of this and the next two methods capture nothing, so they can go on running after
// the screen is gone.
void ProfileFrame::show_about() {
    load_content(QStringLiteral("关于PeloraVPN"), [] { return api::get_about(); });
}

void ProfileFrame::show_disclaimer() {
    load_content(QStringLiteral("免责声明"), [] { return api::get_disclaimer(); });
}

void ProfileFrame::show_contact() {
    load_content(QStringLiteral("联系我们"), [] { return api::get_contact_us(); });
}

void ProfileFrame::logout() {
    QPointer<ProfileFrame> self = this;
    // With a home screen this runs later, after that screen's worker has finished, so the profile
    // screen may no longer exist by then.
    auto done = [self] {
        if (!self) return;
        self->reset_view();
        self->app_.show(QStringLiteral("home"));
    };
    if (HomeFrame* home = app_.home()) {
        home->logout(done);
        // The home screen calls `done` itself, so falling through would clear the session early
        // and run `done` twice.
        return;
    }
    // Without a home screen only the stored session is cleared, and `done` runs before this method
    // returns.
    api::clear_session();
    done();
}

}  // namespace client::ui
