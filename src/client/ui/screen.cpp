#include "client/ui/screen.h"
#include "client/ui/guarded.h"

#include <QPalette>
#include <exception>

#include "client/ui/theme.h"

namespace client::ui {

Screen::Screen(QWidget* container, App& app) : QFrame(container), app_(app) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(COLOR_BG));
    setPalette(palette);
    // Without this, a child widget does not paint its Window colour.
    setAutoFillBackground(true);
}

void Screen::place_focus() {
    if (QWidget* target = focus_target()) target->setFocus(Qt::OtherFocusReason);
}

void Screen::run_on_show() {
    guarded("on_show", [this] { on_show(); });
    emit shown();
}

}  // namespace client::ui
