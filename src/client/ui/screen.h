#pragma once

#include <QFrame>

namespace client::ui {

class App;

// One of the four screens stacked in the main window. UI thread only.
class Screen : public QFrame {
    Q_OBJECT
  public:
    Screen(QWidget* container, App& app);

    // Refreshes the screen; App::show runs it on the next turn of the event loop.
    virtual void on_show() {}

    // Called by App::show's scheduled step: on_show, then shown().
    void run_on_show();

  signals:
    void shown();

  protected:
    App& app_;
};

}  // namespace client::ui
