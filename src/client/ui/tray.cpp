/*
 * Keeps a notification-area icon in step with the home screen's connect ring. The constructor
 * builds both icons, the menu and the signal connections once; afterwards refresh() re-reads the
 * ring, the region and the speed labels when the home screen signals a change, so no connection
 * state is decided here. Menu entries and icon clicks run through guarded() and end in methods of
 * the app or the home screen. The icon and the actions must exist before the first refresh(),
 * which writes to them without null checks.
 */
#include "client/ui/tray.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "client/api/regions.h"
#include "client/paths.h"
#include "client/ui/app.h"
#include "client/ui/guarded.h"
#include "client/ui/home_frame.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/connect_ring.h"

namespace client::ui {
namespace {

constexpr int ICON_SIZE = 64;

QPixmap base_picture() {
    // Best effort: without the icon file a plain disc stands in.
    try {
        if (const auto path = app_icon_path()) {
            const QIcon file(QString::fromStdU16String(path->u16string()));
            if (!file.isNull()) return file.pixmap(ICON_SIZE, ICON_SIZE);
        }
    } catch (...) {
    }
    QPixmap disc(ICON_SIZE, ICON_SIZE);
    // A new QPixmap starts with undefined pixels, so it is cleared first; the corners around the
    // disc then stay transparent.
    disc.fill(Qt::transparent);
    QPainter p(&disc);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(COLOR_PRIMARY));
    p.drawEllipse(4, 4, ICON_SIZE - 8, ICON_SIZE - 8);
    return disc;
}

// The picture with a mark in its lower right corner: green when connected, grey when not.
QIcon marked(QPixmap picture, const QColor& mark) {
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    // Sizes come from the picture itself, as an icon file may yield one smaller than asked for. At
    // 64 pixels d is 24 and the dot starts at 64 - 24 - 1 = 39, one pixel short of the edge; at 16
    // pixels d is 6 and the outline is held at 2 instead of 1.
    const int d = picture.width() * 3 / 8;
    const QRect dot(picture.width() - d - 1, picture.height() - d - 1, d, d);
    p.setPen(QPen(Qt::white, std::max(2, d / 6)));
    p.setBrush(mark);
    p.drawEllipse(dot);
    return QIcon(picture);
}

QPixmap greyed(const QPixmap& picture) {
    // The loop reads pixels as QRgb, which needs a 32-bit format. ARGB32 is also not
    // premultiplied, so the colour can change without regard to alpha.
    QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int g = qGray(line[x]);
            // Lighter than plain grey, so the icon reads as switched off.
            const int v = 96 + g * 5 / 8;
            // v runs from 96 for black to 96 + 159 = 255 for white, so it fits a colour channel.
            // Keeping alpha preserves the icon's shape.
            line[x] = qRgba(v, v, v, qAlpha(line[x]));
        }
    }
    return QPixmap::fromImage(image);
}

}  // namespace

Tray::Tray(App& app, HomeFrame& home) : QObject(&app), app_(app), home_(home) {
    const QPixmap picture = base_picture();
    connected_icon_ = marked(picture, QColor("#22c55e"));
    disconnected_icon_ = marked(greyed(picture), QColor("#9ca3af"));

    // Tray is not a widget and so cannot be the menu's parent. The menu owns its actions, so the
    // raw action pointers are valid only as long as menu_.
    menu_ = std::make_unique<QMenu>();
    show_action_ = menu_->addAction(QStringLiteral("显示主窗口"));
    toggle_action_ = menu_->addAction(QStringLiteral("连接"));
    menu_->addSeparator();
    exit_action_ = menu_->addAction(QStringLiteral("退出"));

    connect(show_action_, &QAction::triggered, this,
            [this] { guarded("tray: show window", [this] { show_window(); }); });
    // The ring's own command, with its refusals; a press that needs the login screen shows it.
    connect(toggle_action_, &QAction::triggered, this, [this] {
        guarded("tray: connect or disconnect", [this] {
            // The screen is checked after toggle() because the question is which one it left
            // current. While that is the home screen, the window stays as it was, hidden or not.
            home_.toggle();
            if (app_.current() != &home_) show_window();
        });
    });
    // The same way out as closing the window, which gives the proxy settings back.
    connect(exit_action_, &QAction::triggered, this,
            [this] { guarded("tray: exit", [this] { app_.close(); }); });

    icon_ = new QSystemTrayIcon(this);
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // The other reasons need nothing here: a right click opens the context menu by
                // itself. show_window() can be repeated, so a double click that also reports a
                // Trigger changes nothing.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    guarded("tray: show window", [this] { show_window(); });
            });

    connect(&home_, &HomeFrame::connection_changed, this, [this] { refresh(); });
    connect(&home_, &HomeFrame::connection_dropped, this,
            [this] { notify(QStringLiteral("连接已中断")); });
    connect(&home_, &HomeFrame::connection_restored, this,
            [this] { notify(QStringLiteral("连接已恢复")); });

    // Refreshing before show() gives the icon its picture and tooltip by the time it appears.
    refresh();
    if (available()) icon_->show();
}

// The menu goes before the icon that points at it.
Tray::~Tray() {
    // Members are destroyed before QObject deletes its children, so menu_ would be gone while the
    // child icon_ still held its address.
    if (icon_) icon_->setContextMenu(nullptr);
}

bool Tray::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void Tray::show_window() {
    // showNormal() ends the minimised state, which a plain show() would keep, but it would also
    // undo a maximised window, so it serves this case alone. The call is qualified as
    // QWidget::show() because App has its own show() that takes a screen name.
    if (app_.isMinimized())
        app_.showNormal();
    else
        app_.QWidget::show();
    app_.raise();
    app_.activateWindow();
}

void Tray::refresh() {
    // Only an exact "connected" counts: while the ring is "connecting", the tray keeps the
    // disconnected icon and text.
    connected_ = home_.ring()->state() == QStringLiteral("connected");
    icon_->setIcon(connected_ ? connected_icon_ : disconnected_icon_);
    toggle_action_->setText(connected_ ? QStringLiteral("断开连接") : QStringLiteral("连接"));
    QString tip = QStringLiteral("PeloraVPN · ");
    if (connected_) {
        // Region and speeds are copied from the home screen at this moment, so the tooltip is as
        // fresh as the last refresh().
        tip += QStringLiteral("已连接 · ") +
               QString::fromStdString(api::channel_display_label(home_.selected_region_id())) +
               QStringLiteral("  ↑ ") + home_.up_speed()->text() + QStringLiteral(" ↓ ") +
               home_.down_speed()->text();
    } else {
        tip += QStringLiteral("未连接");
    }
    icon_->setToolTip(tip);
}

void Tray::notify(const QString& text) {
    last_message_ = text;
    if (available() && icon_->isVisible())
        icon_->showMessage(QStringLiteral("PeloraVPN"), text, QSystemTrayIcon::Information);
}

}  // namespace client::ui
