#pragma once

#include <QColor>

class QWidget;

namespace client::ui {

// Font sizes are pixel sizes: the window has a fixed pixel size and must look the same at any DPI.
void set_pixel_font(QWidget* widget, int pixel_size, bool bold = false);
void set_text_color(QWidget* widget, const QColor& color);
QColor text_color(const QWidget* widget);

}  // namespace client::ui
