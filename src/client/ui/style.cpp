/*
 * Applies fonts and colours to single widgets through QFont and QPalette, and picks the font
 * families for the platform. The text face is looked up among the installed families, while the
 * emoji face is a fixed name.
 */
#include "client/ui/style.h"

#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QStringList>
#include <QWidget>
#include <iterator>

namespace client::ui {
namespace {

// Windows has its Chinese UI face and colour emoji built in; elsewhere the faces the set-up
// script installs (Noto Sans CJK SC where a machine has it).
#ifdef _WIN32
const char* const UI_FAMILIES[] = {"Microsoft YaHei UI"};
const char* const EMOJI_FAMILY = "Segoe UI Emoji";
#else
// In order of preference; the last entry is also the fallback when none is installed.
const char* const UI_FAMILIES[] = {"Noto Sans CJK SC", "WenQuanYi Micro Hei"};
const char* const EMOJI_FAMILY = "Noto Color Emoji";
#endif

}  // namespace

// Starts from the widget's current font, so its family survives; set_emoji_font starts from a new
// font and drops the old settings.
void set_pixel_font(QWidget* widget, int pixel_size, bool bold) {
    QFont font = widget->font();
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    widget->setFont(font);
}

// Labels, buttons and input fields draw their text with different palette roles, so all three are
// set; text_color reads back just the first.
void set_text_color(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QColor text_color(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

QString ui_font_family() {
    const QStringList installed = QFontDatabase::families();
    for (const char* family : UI_FAMILIES)
        if (installed.contains(QString::fromLatin1(family), Qt::CaseInsensitive))
            return QString::fromLatin1(family);
    return QString::fromLatin1(UI_FAMILIES[std::size(UI_FAMILIES) - 1]);
}

QString emoji_font_family() { return QString::fromLatin1(EMOJI_FAMILY); }

void set_emoji_font(QWidget* widget, int pixel_size) {
    QFont font(emoji_font_family());
    font.setPixelSize(pixel_size);
    widget->setFont(font);
}

QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, so that the text is not examined for markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

}  // namespace client::ui
