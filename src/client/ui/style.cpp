#include "client/ui/style.h"

#include <QFont>
#include <QPalette>
#include <QWidget>

namespace client::ui {

void set_pixel_font(QWidget* widget, int pixel_size, bool bold) {
    QFont font = widget->font();
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    widget->setFont(font);
}

void set_text_color(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QColor text_color(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

}  // namespace client::ui
