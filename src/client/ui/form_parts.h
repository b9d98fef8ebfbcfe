#pragma once

#include <QColor>
#include <QString>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

// Building blocks of the account screens and their dialogs. UI thread only.
namespace client::ui::form {

QLabel* label(QWidget* parent, const QString& text, int pixel_size, bool bold = false,
              const QColor& color = QColor());

// A muted caption above a field, text aligned left.
QLabel* caption(QWidget* parent, const QString& text);

// Left and right margin of the account forms.
inline constexpr int FORM_MARGIN = 40;

// Lines an error label shows before it cuts the text with "…".
inline constexpr int ERROR_LINES = 4;

// The red error label of a screen (a ClampedLabel of ERROR_LINES lines).
QLabel* error_label(QWidget* parent);
// The error label of an account form, added to `column` within the form's margins.
QLabel* add_error_label(QVBoxLayout* column, QWidget* parent);

// Input field, 42 high; `masked` shows each character as a bullet.
QLineEdit* field(QWidget* parent, const QString& placeholder, bool masked = false);

// The icon, title and subtitle that head the login and registration forms.
void add_heading(QVBoxLayout* column, QWidget* parent, int icon_size, const QString& title,
                 const QString& subtitle);

// A muted caption, 4 px, then the field; returns the field.
QLineEdit* add_field(QVBoxLayout* column, QWidget* parent, const QString& caption_text,
                     const QString& placeholder, bool masked = false);

// What closes the login and registration forms: `gap`, the centred "question + link" line,
// `gap`, the muted "返回首页" link, `bottom` px and the stretch below.
struct FooterLinks {
    QPushButton* switch_link;
    QPushButton* home_link;
};
FooterLinks add_footer(QVBoxLayout* column, QWidget* parent, const QString& question,
                       const QString& link_text, int gap, int bottom = 16);

// Filled button in the primary colour.
QPushButton* primary_button(QWidget* parent, const QString& text, int height);

// Flat button without a face until hovered.
QPushButton* link_button(QWidget* parent, const QString& text, const QColor& text_color);

// Runs `action` for a click, keeping every exception out of the event loop.
void on_click(QPushButton* button, std::function<void()> action);

// Shows a busy or idle main button; a busy one is drawn at once, since the request that follows
// blocks the UI thread.
void set_busy(QPushButton* button, bool busy, const QString& idle_text, const QString& busy_text);

}  // namespace client::ui::form
