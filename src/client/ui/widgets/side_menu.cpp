#include "client/ui/widgets/side_menu.h"
#include "client/ui/guarded.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <functional>

#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/diagnostics_action.h"
#include "client/ui/home_frame.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"

namespace client::ui {
namespace {

QPointer<QWidget> g_slot;

// Any focus loss inside the menu window asks for a focus check a little later; by then the focus
// has settled, so moving between the menu's own buttons keeps it open.
class FocusWatch : public QObject {
  public:
    FocusWatch(QWidget* window, std::chrono::milliseconds delay)
        : QObject(window), window_(window), delay_(delay) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusOut || event->type() == QEvent::WindowDeactivate) {
            // The window, and this watch as its child, may be gone when the timer fires, so the
            // lambda carries its own QPointer and nothing of this object.
            QPointer<QWidget> window = window_;
            QTimer::singleShot(delay_, [window] { SideMenu::close_if_focus_lost(window); });
        }
        // The base filter returns false, so the events are only observed and still reach their
        // widget.
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<QWidget> window_;
    std::chrono::milliseconds delay_;
};

// A pop-up's look: a thin border and a shadow along the lower and right edges, so the entries
// never float over a white screen. Frameless, so Windows adds no caption bar; opaque, so it
// looks the same where nothing composes translucent windows (Wine, remote sessions).
class MenuWindow : public QDialog {
  public:
    explicit MenuWindow(QWidget* owner) : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor("#ffffff"));
        // The shadow: darker next to the face, lighter outwards.
        const QColor shades[SHADOW] = {QColor("#cbd2dc"), QColor("#dfe4ea"), QColor("#eef1f5")};
        const QRect face = rect().adjusted(0, 0, -SHADOW, -SHADOW);
        for (int i = 0; i < SHADOW; ++i) {
            painter.setPen(shades[i]);
            const int x = face.right() + 1 + i, y = face.bottom() + 1 + i;
            painter.drawLine(x, face.top() + SHADOW, x, y);
            painter.drawLine(face.left() + SHADOW, y, x, y);
        }
        painter.setPen(QColor("#c3cad5"));
        painter.drawRect(face);
    }

  private:
    static constexpr int SHADOW = 3;
};

void drop_slot_window() {
    if (QWidget* window = g_slot.data()) {
        // Cleared before the deferred delete, so current() reports no menu at once and a show()
        // from the same click handler does not find this window and delete it on the spot.
        g_slot = nullptr;
        window->hide();
        // Entries run inside the window's own click handler: delete it once that has returned.
        window->deleteLater();
    }
}

QPushButton* menu_btn(QWidget* parent, const QString& text, const QColor& color,
                      std::function<void()> action) {
    auto* button = new QPushButton(text, parent);
    button->setFixedHeight(36);
    button->setCursor(Qt::PointingHandCursor);
    set_pixel_font(button, 14);
    button->setStyleSheet(QString("QPushButton { text-align: left; padding-left: 12px;"
                                  " background: transparent; color: %1; border: none;"
                                  " border-radius: 8px; }"
                                  "QPushButton:hover { background: #f3f4f6; }")
                              .arg(color.name()));
    // The action is stored in the connection and destroyed with the button, so it must not delete
    // the button directly while it runs.
    QObject::connect(button, &QPushButton::clicked, button,
                     [action = std::move(action)] { guarded("menu entry", action); });
    return button;
}

}  // namespace

QWidget* SideMenu::current() { return g_slot.data(); }

void SideMenu::show(App& app, bool logged_in, SideMenuOptions options) {
    if (QWidget* old = g_slot.data()) {
        g_slot = nullptr;
        delete old;
    }

    auto* window = new MenuWindow(&app);
    window->setObjectName("sideMenu");
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Blank, not empty: Qt shows the application's name in place of an empty title.
    window->setWindowTitle(QStringLiteral(" "));
    window->setWindowModality(Qt::ApplicationModal);
    // The window draws the panel's face, border and shadow itself.
    window->setStyleSheet("#sideMenuPanel { background: transparent; }");
    window->setFixedSize(168, logged_in ? 180 : 160);
    window->move(app.mapToGlobal(QPoint(0, 0)) + QPoint(12, 52));
    g_slot = window;

    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(4, 4, 4, 4);
    auto* panel = new QFrame(window);
    panel->setObjectName("sideMenuPanel");
    outer->addWidget(panel);

    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(8, 0, 8, 0);
    column->setSpacing(0);
    QPointer<App> owner = &app;
    auto go = [owner](const char* screen) {
        return [owner, screen] {
            drop_slot_window();
            if (owner) owner->show(QString::fromLatin1(screen));
        };
    };
    auto add = [&](QPushButton* button) {
        column->addSpacing(2);
        column->addWidget(button);
        column->addSpacing(2);
    };
    add(menu_btn(panel, QStringLiteral("登 录"), QColor(COLOR_TEXT), go("login")));
    add(menu_btn(panel, QStringLiteral("注 册"), QColor(COLOR_TEXT), go("register")));
    if (logged_in) {
        add(menu_btn(panel, QStringLiteral("退 出"), QColor("#ef4444"), [owner] {
            drop_slot_window();
            if (!owner) return;
            if (HomeFrame* home = owner->home()) {
                home->logout([owner] {
                    if (owner) owner->show(QStringLiteral("home"));
                });
            } else {
                api::clear_session();
                owner->show(QStringLiteral("home"));
            }
        }));
    }
    add(menu_btn(panel, QStringLiteral("导出诊断信息"), QColor(COLOR_TEXT), [owner] {
        drop_slot_window();
        if (owner) export_diagnostics_from_menu(*owner);
    }));
    column->addStretch(1);

    auto* watch = new FocusWatch(window, options.focus_check_delay);
    window->installEventFilter(watch);
    for (QWidget* child : window->findChildren<QWidget*>()) child->installEventFilter(watch);

    window->show();
    window->raise();
    window->activateWindow();
}

void SideMenu::close_if_focus_lost(QPointer<QWidget> window) {
    if (!window) return;
    QWidget* focus = QApplication::focusWidget();
    // No focus widget at all, as when another program is active, counts as lost.
    if (focus && (focus == window || window->isAncestorOf(focus))) return;
    // A late timer of an earlier menu must not close the one that has since taken the slot.
    if (g_slot == window) drop_slot_window();
}

}  // namespace client::ui
