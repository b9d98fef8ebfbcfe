#include "client/ui/home_frame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <future>

#include "client/api/operations.h"
#include "client/api/regions.h"
#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/guarded.h"
#include "client/ui/post_to_ui.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/app_header.h"
#include "client/ui/widgets/connect_ring.h"
#include "client/ui/widgets/side_menu.h"

namespace client::ui {
namespace {

const char* const HINT_TEXT = "— Pelora接通，稳定高速";
// Used by build_widgets and update_ui, so the first paint and every later disconnected state read
// the same.
const char* const DISCONNECTED_TEXT = "已断开，点击按钮连接";

// The frame must already carry its object name, because the rule selects by it; that also keeps
// the background from spreading to the frame's children.
void set_background(QFrame* frame, const QColor& color, int radius = 0) {
    frame->setStyleSheet(QString("#%1 { background: %2; border-radius: %3px; }")
                             .arg(frame->objectName(), color.name())
                             .arg(radius));
}

// Square frames that change colour take it through the palette: a new style sheet on an
// ancestor would re-polish every widget below it and undo their palette colours.
void set_fill(QWidget* widget, const QColor& color) {
    // Starts from the widget's own palette, so roles other than Window keep their colours. Without
    // the auto-fill flag a plain child widget would not paint that role at all.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// The name is what the style sheet rules, such as the one in set_background, select by.
QFrame* plain_frame(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    return frame;
}

}  // namespace

HomeFrame::HomeFrame(QWidget* container, App& app, HomeDeps deps)
    : Screen(container, app),
      core_(std::make_shared<HomeCore>(deps.runner, deps.settings, deps.options)),
      options_(deps.options) {
    // Results posted by workers reach the screen through this pointer and have to test it for null
    // first.
    core_->frame = this;
    // A tunnel service an earlier run left behind; connects wait for this inside the manager.
    HomeCore::run_detached(core_, [core = core_] { core->vpn.cleanup_stale_tunnel(); });

    selected_region_id_ = api::load_region_id();
    // A single-shot timer fires once per start, so a slow handler cannot pile up timeouts; whoever
    // wants another tick has to start the timer again.
    for (QTimer* timer : {&watchdog_, &stats_job_, &usage_job_}) timer->setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this,
            [this] { guarded([this] { connect_watchdog(); }); });
    connect(&stats_job_, &QTimer::timeout, this, [this] { guarded([this] { tick(); }); });
    connect(&usage_job_, &QTimer::timeout, this, [this] { guarded([this] { usage_tick(); }); });
    build_widgets();
}

HomeFrame::~HomeFrame() {
    core_->frame = nullptr;
    // Workers use the process runner and proxy settings, which go with the window.
    core_->wait_idle(options_.teardown_wait);
    // A late worker's copy of the core may outlive the window; the poller must not.
    core_->vpn.stop_polling();
}

void HomeFrame::build_widgets() {
    // Set before any widget is made, since the header, hero and ring take it as their first colour
    // and apply_hero_theme later compares against it.
    hero_color_ = QColor(COLOR_HERO_DARK);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new AppHeader(this, app_, hero_color_, [this] { guarded([this] { open_menu(); }); });
    column->addWidget(header_);

    hero_ = plain_frame(this, "hero");
    set_fill(hero_, hero_color_);
    hero_column_ = new QVBoxLayout(hero_);
    hero_column_->setContentsMargins(0, 0, 0, 0);
    hero_column_->setSpacing(0);
    hero_inner_ = plain_frame(hero_, "heroInner");
    set_fill(hero_inner_, hero_color_);
    hero_column_->addWidget(hero_inner_, 1);
    hero_column_->addSpacing(8);

    auto* inner = new QVBoxLayout(hero_inner_);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    ring_ = new ConnectRing(
        hero_inner_, [this] { guarded([this] { toggle(); }); }, 148, hero_color_);
    inner->addWidget(ring_, 0, Qt::AlignHCenter);
    status_label_ = plain_label(QString::fromUtf8(DISCONNECTED_TEXT), hero_inner_);
    set_pixel_font(status_label_, 14);
    set_text_color(status_label_, Qt::white);
    inner->addSpacing(12);
    status_label_->setAlignment(Qt::AlignCenter);
    inner->addWidget(status_label_);
    inner->addSpacing(4);
    hint_ = plain_label(QString::fromUtf8(HINT_TEXT), hero_inner_);
    set_pixel_font(hint_, 12);
    set_text_color(hint_, QColor("#94a3b8"));
    hint_->setAlignment(Qt::AlignCenter);
    inner->addWidget(hint_);
    inner->addStretch(1);
    build_banner();
    column->addWidget(hero_, 1);

    // Created before the card, which therefore covers it where the two overlap.
    mode_badge_ = plain_frame(this, "modeBadge");
    mode_badge_->setFixedSize(72, 32);
    // The radius of 16 is half the fixed height of 32, which makes both ends full half circles.
    set_background(mode_badge_, QColor(COLOR_BG), 16);
    auto* badge_row = new QHBoxLayout(mode_badge_);
    badge_row->setContentsMargins(12, 4, 12, 4);
    auto* badge_label = plain_label(QStringLiteral("全局"), mode_badge_);
    set_pixel_font(badge_label, 12);
    set_text_color(badge_label, QColor(COLOR_PRIMARY));
    badge_label->setAlignment(Qt::AlignCenter);
    badge_row->addWidget(badge_label);
    place_mode_badge();

    card_ = plain_frame(this, "card");
    card_->setStyleSheet(QString("#card { background: %1; border-top-left-radius: 20px;"
                                 " border-top-right-radius: 20px; }")
                             .arg(COLOR_BG));
    // Only the starting height; apply_card_height replaces it whenever the notice, the rows or the
    // speed panel may have changed size.
    card_->setFixedHeight(170);
    auto* card_column = new QVBoxLayout(card_);
    card_column->setContentsMargins(0, 8, 0, 0);
    card_column->setSpacing(0);

    rows_frame_ = plain_frame(card_, "rowsFrame");
    rows_column_ = new QVBoxLayout(rows_frame_);
    rows_column_->setContentsMargins(0, 0, 0, 0);
    rows_column_->setSpacing(0);
    card_column->addWidget(rows_frame_);

    notice_ = plain_label(QString(), card_);
    notice_->setWordWrap(true);
    // This width is also the one apply_card_height measures the wrapped text against.
    notice_->setFixedWidth(340);
    notice_->setAlignment(Qt::AlignCenter);
    set_pixel_font(notice_, 12);
    set_text_color(notice_, QColor("#ef4444"));
    // Centred by stretches, not by an alignment flag: an aligned item is asked its height for the
    // card's width and then squeezed to 340, which clips a second line.
    auto* notice_row = new QHBoxLayout;
    notice_row->setContentsMargins(0, 0, 0, 0);
    notice_row->addStretch(1);
    notice_row->addWidget(notice_);
    notice_row->addStretch(1);
    // The gaps of 4 and 8 around the notice and the card's top margin of 8 are counted again in
    // apply_card_height; change them together.
    card_column->addSpacing(4);
    card_column->addLayout(notice_row);
    card_column->addSpacing(8);

    stats_frame_ = plain_frame(card_, "statsFrame");
    set_background(stats_frame_, QColor("#f8fafc"), 12);
    auto* halves = new QHBoxLayout(stats_frame_);
    halves->setContentsMargins(16, 12, 16, 12);
    halves->setSpacing(0);
    // Takes the label pointer by reference, so each call fills in the member that later receives
    // the speed. Equal stretch gives both halves the same share of the width.
    auto half = [this, halves](const char* caption, QLabel*& value) {
        auto* box = new QVBoxLayout;
        box->setSpacing(2);
        auto* label = plain_label(QString::fromUtf8(caption), stats_frame_);
        set_pixel_font(label, 12);
        set_text_color(label, QColor(COLOR_TEXT_MUTED));
        value = plain_label(QStringLiteral("0 B/s"), stats_frame_);
        set_pixel_font(value, 15, true);
        set_text_color(value, QColor(COLOR_PRIMARY));
        box->addWidget(label, 0, Qt::AlignHCenter);
        box->addWidget(value, 0, Qt::AlignHCenter);
        halves->addLayout(box, 1);
    };
    half("↑ 上传", up_speed_);
    half("↓ 下载", down_speed_);
    auto* stats_row = new QHBoxLayout;
    stats_row->setContentsMargins(20, 0, 20, 0);
    stats_row->addWidget(stats_frame_);
    card_column->addLayout(stats_row);
    stats_frame_->hide();
    card_column->addStretch(1);

    // The card's rounded top corners show the hero colour, as if the card lay on the hero.
    auto* card_holder = plain_frame(this, "cardHolder");
    // The holder is not kept in a member: apply_hero_theme recolours it as the card's parent, so
    // the card has to stay its direct child.
    set_fill(card_holder, hero_color_);
    auto* holder_column = new QVBoxLayout(card_holder);
    holder_column->setContentsMargins(0, 0, 0, 0);
    // Adding the card here makes the holder its parent. The holder is created after the badge as
    // well, so the card still covers the badge.
    holder_column->addWidget(card_);
    column->addWidget(card_holder);
}

void HomeFrame::resizeEvent(QResizeEvent* event) {
    Screen::resizeEvent(event);
    place_mode_badge();
}

void HomeFrame::place_mode_badge() {
    const QPoint centre(width() * 88 / 100, height() * 62 / 100);
    mode_badge_->move(centre - QPoint(mode_badge_->width() / 2, mode_badge_->height() / 2));
    if (!card_) return;
    // The card lies at the bottom and covers the badge when an open group makes it tall; a
    // half-covered pill reads as a drawing fault, so the badge goes while any of it is covered.
    const int card_top = height() - card_->maximumHeight();
    mode_badge_->setVisible(card_top >= mode_badge_->geometry().bottom() + 1);
}

// New text may wrap to another number of lines, so the card is measured again. The colour stays
// the one last set.
void HomeFrame::set_notice(const QString& text) {
    notice_->setText(text);
    apply_card_height();
}

void HomeFrame::set_notice(const QString& text, const QColor& color) {
    set_text_color(notice_, color);
    set_notice(text);
}

void HomeFrame::show_start_notice(const QString& text) { set_notice(text, QColor("#94a3b8")); }

void HomeFrame::apply_card_height() {
    int height = 170 + 44 * expanded_sub_count();
    // The panel gets room of its own below the notice while it is shown.
    int panel = 0;
    if (!stats_frame_->isHidden()) panel = stats_frame_->sizeHint().height() + 8;
    // A notice of more lines than the card has room for (the long WireGuard texts) grows the
    // card rather than squeezing the rows.
    const int content =
        8 + rows_frame_->sizeHint().height() + 4 + notice_->heightForWidth(notice_->width()) + 8;
    card_->setFixedHeight(std::max(height, content) + panel);
    place_mode_badge();
}

bool HomeFrame::is_connected() { return core_->is_connected(); }

void HomeFrame::on_show() {
    set_notice(QString());
    selected_region_id_ = api::load_region_id();
    if (selected_region_id_.empty()) selected_region_id_ = "overseas";
    if (!api::is_overseas_region(selected_region_id_) &&
        !api::is_mainland_region(selected_region_id_)) {
        selected_region_id_ = "overseas";
        try {
            api::save_region_id(selected_region_id_);
        } catch (const std::exception& e) {
            set_notice(QString::fromUtf8(e.what()), QColor("#ef4444"));
        }
    }
    overseas_expanded_ = false;
    mainland_expanded_ = false;
    render_regions();
    update_ui();
    refresh_ad_banner();
    if (api::is_logged_in()) {
        fetch_regions_async();
        if (!login_checked_) check_login_async();
    }
}

void HomeFrame::open_menu() {
    if (api::is_logged_in()) {
        app_.show(QStringLiteral("profile"));
        return;
    }
    SideMenu::show(app_, false);
}

QColor HomeFrame::hero_bg_for_state() {
    // The busy state wins over the connection, so the hero is dark during a disconnect too, even
    // while a manager is still up.
    if (connecting_) return QColor(COLOR_HERO_DARK);
    return QColor(is_connected() ? COLOR_HERO_CONNECTED : COLOR_HERO_DARK);
}

void HomeFrame::apply_hero_theme(const QColor& color) {
    header_->set_bg(color);
    // An unchanged colour skips the three palette fills; the calls outside this test run every
    // time.
    if (color != hero_color_) {
        hero_color_ = color;
        set_fill(hero_, color);
        set_fill(hero_inner_, color);
        set_fill(card_->parentWidget(), color);
    }
    apply_banner_bg(color);
    ring_->set_canvas_bg(color);
    set_text_color(hint_, QColor(color == QColor(COLOR_HERO_CONNECTED) ? "#dbeafe" : "#94a3b8"));
}

void HomeFrame::update_ui() {
    // While an action is under way the core is not asked, and the screen counts as not connected.
    const bool connected = connecting_ ? false : is_connected();
    apply_hero_theme(QColor(!connecting_ && connected ? COLOR_HERO_CONNECTED : COLOR_HERO_DARK));
    // The busy branch leaves the speed panel as it was; only the two settled states show or hide
    // it.
    if (connecting_) {
        ring_->set_state(QStringLiteral("connecting"));
        status_label_->setText(busy_action_ == "disconnect" ? QStringLiteral("断开中...")
                                                            : QStringLiteral("连接中..."));
    } else if (connected) {
        ring_->set_state(QStringLiteral("connected"));
        // For a channel labelled X this gives "已连接 · X", with " · 系统代理" added in proxy mode only.
        std::string text = "已连接 · " + api::channel_display_label(selected_region_id_);
        if (core_->active_mode() == ActiveMode::proxy) text += " · 系统代理";
        status_label_->setText(QString::fromStdString(text));
        stats_frame_->show();
    } else {
        ring_->set_state(QStringLiteral("disconnected"));
        status_label_->setText(QString::fromUtf8(DISCONNECTED_TEXT));
        stats_frame_->hide();
        // Put back to zero so that the panel does not open with the last connection's speeds next
        // time.
        up_speed_->setText(QStringLiteral("0 B/s"));
        down_speed_->setText(QStringLiteral("0 B/s"));
    }
    // Has to follow the show or hide above, since the height depends on whether the panel is
    // hidden.
    apply_card_height();
    // Sent on every call, even when nothing differs, so listeners must cope with repeats.
    emit connection_changed();
}

void HomeFrame::logout(std::function<void()> done) {
    // Raised before the start, so that the decrement in complete_logout has its match whether the
    // worker runs or fails to start.
    ++workers_running_;
    try {
        HomeCore::run_detached(core_, [core = core_, done] {
            // Taken on the worker, so waiting for another holder does not block the UI thread.
            std::lock_guard lock(core->operation_mutex());
            try {
                if (core->is_connected()) core->disconnect_all();
            } catch (const std::exception&) {
                // The logout goes on: the session must go even when the proxy settings could
                // not be given back.
            }
            // This only queues the second half. If the screen is gone by the time it runs, neither
            // complete_logout nor `done` is called.
            post_to_ui([core, done] {
                if (core->frame) core->frame->complete_logout(done);
            });
        });
    } catch (const std::exception&) {
        // A worker that could not be started posts nothing, so the second half runs directly;
        // otherwise the count would stay raised and `done` would never be called.
        complete_logout(done);
    }
}

void HomeFrame::complete_logout(const std::function<void()>& done) {
    if (workers_running_ > 0) --workers_running_;
    stop_stats();
    connecting_ = false;
    busy_action_.clear();
    dropped_ = false;
    // The service is told while the session is still stored; the step after this one clears it.
    try {
        api::logout();
    } catch (const std::exception&) {
        // A failing service logout never stops the local one.
    }
    try {
        api::clear_session();
    } catch (const std::exception& e) {
        set_notice(QString::fromUtf8(e.what()), QColor("#ef4444"));
    }
    update_ui();
    // Comes last, so whatever `done` opens finds the busy state cleared and the screen redrawn. It
    // runs even when clearing the session failed.
    if (done) done();
}

void HomeFrame::shutdown_for_exit(std::chrono::milliseconds budget) {
    stop_stats();
    watchdog_.stop();
    // Without a proxy connection there is nothing to give back, and closing does not wait at all.
    if (!core_->proxy.connected) return;
    // Shared with the worker, which may finish after the wait below has given up and this function
    // has returned.
    auto restored = std::make_shared<std::promise<void>>();
    std::future<void> finished = restored->get_future();
    HomeCore::run_detached(core_, [core = core_, restored] {
        try {
            core->proxy.disconnect();
        } catch (const std::exception&) {
            // Nothing more can be done at exit; the next start resets a proxy left behind.
        }
        // Outside the try block, so a failed disconnect also ends the wait instead of using up the
        // whole budget.
        restored->set_value();
    });
    // Blocks the UI thread for the budget at most. Success, failure and timeout are treated alike,
    // as nothing here depends on the result.
    finished.wait_for(budget);
}

}  // namespace client::ui
