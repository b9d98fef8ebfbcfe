#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

namespace client::ui {

// Font sizes are pixel sizes: the window has a fixed pixel size and must look the same at any DPI.
void set_pixel_font(QWidget* widget, int pixel_size, bool bold = false);
void set_text_color(QWidget* widget, const QColor& color);
QColor text_color(const QWidget* widget);

// One face for every text of the window, so Latin, Chinese and full-width punctuation match: the
// platform's Chinese UI face, or the first installed of its candidates.
QString ui_font_family();
// The colour-emoji face every symbol glyph of the screens (⚡ ℹ ✉ 📄 🌐) is drawn from.
QString emoji_font_family();
void set_emoji_font(QWidget* widget, int pixel_size);

// A label that shows its text as it is: texts from the service, a file or an error must never be
// read as markup (Qt's automatic format would render an HTML error page).
QLabel* plain_label(const QString& text, QWidget* parent);

}  // namespace client::ui
