/*
 * Builds a fixed-height bar with a menu button and a title, and decides where a press on the
 * button leads. The colours of bar and button sit in one style sheet that apply_colors() rebuilds
 * from bg_, so the constructor and set_bg() both end there. A press goes to the owner's callback
 * if there is one, and otherwise depends on whether a session exists.
 */
#include "client/ui/widgets/app_header.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/style.h"
#include "client/ui/widgets/side_menu.h"

namespace client::ui {

AppHeader::AppHeader(QWidget* parent, App& app, const QColor& bg, std::function<void()> on_menu)
    : QFrame(parent), app_(app), bg_(bg), on_menu_(std::move(on_menu)) {
    // The style sheet selects by object name, so this name and the button's must match those in
    // apply_colors().
    setObjectName("appHeader");
    setFixedHeight(48);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    menu_button_ = new QPushButton(QStringLiteral("☰"), this);
    menu_button_->setObjectName("menuButton");
    menu_button_->setFixedSize(36, 36);
    menu_button_->setCursor(Qt::PointingHandCursor);
    // The button takes no keyboard focus, so pressing it does not pull the focus out of a text
    // field.
    menu_button_->setFocusPolicy(Qt::NoFocus);
    set_pixel_font(menu_button_, 20);
    connect(menu_button_, &QPushButton::clicked, this, [this] { open_menu(); });
    row->addSpacing(8);
    row->addWidget(menu_button_, 0, Qt::AlignVCenter);

    title_ = plain_label(QString::fromUtf8(APP_TITLE), this);
    set_pixel_font(title_, 17, true);
    set_text_color(title_, Qt::white);
    row->addSpacing(12);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addSpacing(12);
    row->addStretch(1);

    // Empty block at the right edge: 36 wide with 8 on each side.
    row->addSpacing(8);
    row->addSpacing(36);
    row->addSpacing(8);

    apply_colors();
}

// Any background other than COLOR_HERO_DARK gets the blue hover, so a new one needs its own case
// here to differ.
QColor AppHeader::hover_for(const QColor& bg) {
    return bg == QColor(COLOR_HERO_DARK) ? QColor("#243552") : QColor("#1d6fe0");
}

void AppHeader::set_bg(const QColor& color) {
    // Setting a style sheet makes Qt restyle the bar and its children, which is skipped when
    // nothing changes.
    if (color == bg_) return;
    bg_ = color;
    apply_colors();
}

void AppHeader::apply_colors() {
    setStyleSheet(QString("#appHeader { background: %1; border: none; }"
                          "#menuButton { background: transparent; color: white; border: none;"
                          " border-radius: 6px; padding: 0; }"
                          "#menuButton:hover { background: %2; }")
                      .arg(bg_.name(), hover_for(bg_).name()));
}

void AppHeader::open_menu() {
    if (on_menu_) {
        on_menu_();
        return;
    }
    if (api::is_logged_in()) {
        app_.show(QStringLiteral("profile"));
        return;
    }
    // Logged-in users have already returned above, hence the fixed false.
    SideMenu::show(app_, false);
}

}  // namespace client::ui
