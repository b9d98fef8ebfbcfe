#include "client/ui/screen.h"

#include <QPalette>
#include <exception>

#include "client/ui/theme.h"

namespace client::ui {

Screen::Screen(QWidget* container, App& app) : QFrame(container), app_(app) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(COLOR_BG));
    setPalette(palette);
    setAutoFillBackground(true);
}

void Screen::run_on_show() {
    // Runs from a timer: nothing may escape into the event loop.
    try {
        on_show();
    } catch (const std::exception& e) {
        qWarning("on_show failed: %s", e.what());
    } catch (...) {
        qWarning("on_show failed");
    }
    emit shown();
}

}  // namespace client::ui
