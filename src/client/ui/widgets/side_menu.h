#pragma once

#include <QPointer>
#include <chrono>

class QWidget;

namespace client::ui {

class App;

struct SideMenuOptions {
    std::chrono::milliseconds focus_check_delay{100};
};

// The small pop-up menu of the header for a user who is not logged in. At most one menu window
// exists at any time. UI thread only.
class SideMenu {
  public:
    // Opens the menu over `app`, closing any open one first.
    static void show(App& app, bool logged_in, SideMenuOptions options = {});

    // The open menu window, or nullptr.
    static QWidget* current();

    // Closes `window` unless the keyboard focus is on it or inside it.
    static void close_if_focus_lost(QPointer<QWidget> window);
};

}  // namespace client::ui
