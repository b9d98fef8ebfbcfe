#pragma once

#include <QColor>
#include <QFrame>
#include <functional>

#include "client/ui/theme.h"

class QLabel;
class QPushButton;

namespace client::ui {

class App;

// The 48-pixel bar on top of the home, login and registration screens. UI thread only.
class AppHeader : public QFrame {
    Q_OBJECT
  public:
    AppHeader(QWidget* parent, App& app, const QColor& bg = QColor(COLOR_PRIMARY),
              std::function<void()> on_menu = {});

    // Takes a new background and re-picks the menu button's hover colour; same colour: nothing.
    void set_bg(const QColor& color);

    // The menu button's action: on_menu if given, else the profile screen or the pop-up menu.
    void open_menu();

    static QColor hover_for(const QColor& bg);

    QColor bg() const { return bg_; }
    QColor hover_color() const { return hover_for(bg_); }
    QPushButton* menu_button() const { return menu_button_; }
    QLabel* title_label() const { return title_; }

  private:
    void apply_colors();

    App& app_;
    QColor bg_;
    std::function<void()> on_menu_;
    QPushButton* menu_button_ = nullptr;
    QLabel* title_ = nullptr;
};

}  // namespace client::ui
