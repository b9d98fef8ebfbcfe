#include "client/ui/home_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/app_header.h"
#include "client/ui/widgets/channel_rows.h"
#include "client/ui/widgets/connect_ring.h"
#include "client/ui/widgets/side_menu.h"

namespace client::ui {

HomeFrame::HomeFrame(QWidget* container, App& app) : Screen(container, app) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new AppHeader(this, app, QColor(COLOR_HERO_DARK), [this] { open_menu(); });
    column->addWidget(header_);

    auto* hero = new QFrame(this);
    hero->setObjectName("hero");
    hero->setStyleSheet(QString("#hero { background: %1; }").arg(COLOR_HERO_DARK));
    auto* hero_column = new QVBoxLayout(hero);
    hero_column->setContentsMargins(0, 0, 0, 8);
    hero_column->setSpacing(0);
    hero_column->addStretch(1);
    ring_ = new ConnectRing(hero, [this] { toggle(); });
    hero_column->addWidget(ring_, 0, Qt::AlignHCenter);
    status_label_ = new QLabel(QStringLiteral("已断开，点击按钮连接"), hero);
    set_pixel_font(status_label_, 14);
    set_text_color(status_label_, Qt::white);
    hero_column->addSpacing(12);
    hero_column->addWidget(status_label_, 0, Qt::AlignHCenter);
    hero_column->addSpacing(4);
    hint_ = new QLabel(QStringLiteral("— Pelora接通，稳定高速"), hero);
    set_pixel_font(hint_, 12);
    set_text_color(hint_, QColor("#94a3b8"));
    hero_column->addWidget(hint_, 0, Qt::AlignHCenter);
    hero_column->addStretch(1);
    column->addWidget(hero, 1);

    auto* card = new QFrame(this);
    card->setObjectName("card");
    card->setFixedHeight(170);
    card->setStyleSheet(QString("#card { background: %1; border-top-left-radius: 20px;"
                                " border-top-right-radius: 20px; }")
                            .arg(COLOR_BG));
    auto* card_column = new QVBoxLayout(card);
    card_column->setContentsMargins(0, 8, 0, 0);
    card_column->setSpacing(0);
    card_column->addWidget(new OverseasGroupRow(card, [] {}));
    auto* line = new QFrame(card);
    line->setFixedHeight(1);
    line->setStyleSheet("background: #f0f0f0;");
    auto* line_row = new QHBoxLayout;
    line_row->setContentsMargins(20, 0, 20, 0);
    line_row->addWidget(line);
    card_column->addLayout(line_row);
    card_column->addWidget(new MainlandGroupRow(card, [] {}));
    card_column->addStretch(1);
    column->addWidget(card);
}

void HomeFrame::on_show() {}

void HomeFrame::open_menu() {
    if (api::is_logged_in()) {
        app_.show(QStringLiteral("profile"));
        return;
    }
    SideMenu::show(app_, false);
}

void HomeFrame::toggle() {}

void HomeFrame::logout(std::function<void()> done) {
    api::clear_session();
    if (done) done();
}

void HomeFrame::shutdown_for_exit(std::chrono::milliseconds) {}

}  // namespace client::ui
