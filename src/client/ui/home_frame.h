#pragma once

#include <chrono>
#include <functional>

#include "client/ui/screen.h"

class QLabel;

namespace client::ui {

class AppHeader;
class ConnectRing;

// The screen "home": the connect ring, the channel list and the connection controller.
// UI thread only.
class HomeFrame : public Screen {
    Q_OBJECT
  public:
    HomeFrame(QWidget* container, App& app);

    void on_show() override;

    // Header menu: the profile screen for a logged-in user, else the pop-up menu.
    void open_menu();

    // The ring's command: starts a connect or a disconnect.
    void toggle();

    // Takes any connection down, logs out and clears the session, then calls `done`.
    void logout(std::function<void()> done);

    // The window is closing: give the user's proxy settings back within `budget` (best effort).
    // A WireGuard tunnel stays up.
    void shutdown_for_exit(std::chrono::milliseconds budget);

    AppHeader* header() const { return header_; }
    ConnectRing* ring() const { return ring_; }

  private:
    AppHeader* header_ = nullptr;
    ConnectRing* ring_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* hint_ = nullptr;
};

}  // namespace client::ui
