#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace client::ui {

class App;
class HomeFrame;

// The notification-area icon while the program runs: the connection's state at a glance, a
// menu with the window, the ring's own action and the exit, and a message when a connection
// drops without the user asking and when it is back. Where the desktop has no notification
// area the icon is never shown; its menu and texts still follow the screen. UI thread only.
class Tray : public QObject {
    Q_OBJECT
  public:
    Tray(App& app, HomeFrame& home);
    ~Tray() override;

    // Whether the desktop shows the icon.
    bool available() const;
    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_.get(); }
    QAction* show_action() const { return show_action_; }
    QAction* toggle_action() const { return toggle_action_; }
    QAction* exit_action() const { return exit_action_; }
    bool showing_connected() const { return connected_; }
    // The last message, whether the desktop could show it or not.
    const QString& last_message() const { return last_message_; }

    // Brings the window up, in front of the others.
    void show_window();
    // Icon, tooltip and menu texts from what the home screen shows.
    void refresh();

  private:
    void notify(const QString& text);

    App& app_;
    HomeFrame& home_;
    QSystemTrayIcon* icon_ = nullptr;
    std::unique_ptr<QMenu> menu_;  // a tray icon does not own its menu
    QAction* show_action_ = nullptr;
    QAction* toggle_action_ = nullptr;
    QAction* exit_action_ = nullptr;
    QIcon connected_icon_, disconnected_icon_;
    bool connected_ = false;
    QString last_message_;
};

}  // namespace client::ui
