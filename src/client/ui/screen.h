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

    // Gives the keyboard focus to focus_target(). App::show calls it on every switch, since Qt
    // would otherwise hand the focus of the screen going away to the next control in the chain,
    // which may be one that a Space or Return triggers (a back link, "退出登录").
    void place_focus();

  protected:
    // A control that acts on no key by itself, or a field to type into; the screen itself by
    // default. Never a button.
    virtual QWidget* focus_target() { return this; }

  signals:
    void shown();

  protected:
    App& app_;
};

}  // namespace client::ui
