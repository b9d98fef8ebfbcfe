/*
 * Creates and styles the labels, input fields and buttons that account forms are put together
 * from. The small makers return one styled widget each; the add_ functions call them and append
 * the results to the caller's column, so the order of calls is the order on screen. Widgets are
 * created under the given parent, which deletes them, so returned pointers are borrowed. Buttons
 * come without an action: on_click attaches one, and set_busy switches a button around a blocking
 * request. No state is kept between calls.
 */
#include "client/ui/form_parts.h"
#include "client/ui/guarded.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/bolt_glyph.h"
#include "client/ui/widgets/elided_text.h"

namespace client::ui::form {

QLabel* label(QWidget* parent, const QString& text, int pixel_size, bool bold,
              const QColor& color) {
    auto* l = plain_label(text, parent);
    set_pixel_font(l, pixel_size, bold);
    // A default QColor() is invalid and means "no colour of its own": the label keeps the one it
    // was created with.
    if (color.isValid()) set_text_color(l, color);
    l->setAlignment(Qt::AlignHCenter);
    return l;
}

QLabel* caption(QWidget* parent, const QString& text) {
    QLabel* l = label(parent, text, 13, false, QColor(COLOR_TEXT_MUTED));
    // Replaces the centring that label() has just set.
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

QLabel* error_label(QWidget* parent) {
    // A server's text can run to hundreds of characters: four lines, the rest on hover.
    auto* l = new ClampedLabel(parent, ERROR_LINES);
    set_pixel_font(l, 13);
    set_text_color(l, QColor("#ef4444"));
    l->setAlignment(Qt::AlignHCenter);
    return l;
}

QLabel* add_error_label(QVBoxLayout* column, QWidget* parent) {
    QLabel* l = error_label(parent);
    // The form's side margins: long texts wrap inside them instead of running edge to edge.
    auto* row = new QHBoxLayout;
    // These add to any margins the column has: in a 400 px wide column without its own, the text
    // wraps at 400 - 2 * 40 = 320 px.
    row->setContentsMargins(FORM_MARGIN, 0, FORM_MARGIN, 0);
    row->addWidget(l);
    column->addLayout(row);
    return l;
}

QLineEdit* field(QWidget* parent, const QString& placeholder, bool masked) {
    auto* f = new QLineEdit(parent);
    f->setPlaceholderText(placeholder);
    f->setFixedHeight(42);
    if (masked) f->setEchoMode(QLineEdit::Password);
    set_pixel_font(f, 14);
    f->setStyleSheet(QString("QLineEdit { border: 1px solid #e5e7eb; border-radius: 8px;"
                             " padding: 0 10px; background: #ffffff; color: %1; }"
                             "QLineEdit:focus { border-color: %2; }")
                         .arg(COLOR_TEXT, COLOR_PRIMARY));
    return f;
}

QPushButton* primary_button(QWidget* parent, const QString& text, int height) {
    auto* b = new QPushButton(text, parent);
    b->setFixedHeight(height);
    b->setCursor(Qt::PointingHandCursor);
    set_pixel_font(b, 15, true);
    // The :disabled rule follows :hover with equal specificity, so it wins when both match: a
    // button disabled by set_busy stays pale under the pointer.
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none;"
                             " border-radius: 8px; }"
                             "QPushButton:hover { background: #2563eb; }"
                             "QPushButton:disabled { background: #93b4f0; color: #eef4ff; }")
                         .arg(COLOR_PRIMARY));
    return b;
}

QPushButton* link_button(QWidget* parent, const QString& text, const QColor& text_color) {
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFlat(true);
    set_pixel_font(b, 13);
    // name() yields "#rrggbb", so an alpha value in text_color is dropped.
    b->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: none;"
                             " border-radius: 6px; padding: 6px 8px; }"
                             "QPushButton:hover { background: #f3f4f6; }")
                         .arg(text_color.name()));
    return b;
}

void on_click(QPushButton* button, std::function<void()> action) {
    // The button is also the context object, so the connection and the stored action end with it.
    // Whatever the action captures by pointer or reference must live as long as the button.
    QObject::connect(button, &QPushButton::clicked, button,
                     [action = std::move(action)] { guarded("button action", action); });
}

void set_busy(QPushButton* button, bool busy, const QString& idle_text, const QString& busy_text) {
    button->setEnabled(!busy);
    button->setText(busy ? busy_text : idle_text);
    // setText only schedules a paint for the event loop, which a blocking request would hold up;
    // repaint() draws before returning. The idle state can wait for the loop.
    if (busy) button->repaint();
}

void add_heading(QVBoxLayout* column, QWidget* parent, int icon_size, const QString& title,
                 const QString& subtitle) {
    column->addWidget(new BoltLabel(parent, icon_size, QColor(COLOR_PRIMARY)));
    column->addSpacing(4);
    column->addWidget(label(parent, title, 22, true, QColor(COLOR_TEXT)));
    column->addSpacing(4);
    column->addWidget(label(parent, subtitle, 13, false, QColor(COLOR_TEXT_MUTED)));
}

QLineEdit* add_field(QVBoxLayout* column, QWidget* parent, const QString& caption_text,
                     const QString& placeholder, bool masked) {
    column->addWidget(caption(parent, caption_text));
    // Qt's default tab order follows creation, so Tab visits fields in the order of the add_field
    // calls.
    QLineEdit* input = field(parent, placeholder, masked);
    column->addSpacing(4);
    column->addWidget(input);
    return input;
}

FooterLinks add_footer(QVBoxLayout* column, QWidget* parent, const QString& question,
                       const QString& link_text, int gap, int bottom) {
    column->addSpacing(gap);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    line->addStretch(1);
    line->addWidget(label(parent, question, 13, false, QColor(COLOR_TEXT_MUTED)), 0,
                    Qt::AlignVCenter);
    auto* link = link_button(parent, link_text, QColor(COLOR_PRIMARY));
    // The style's 8 px side padding leaves 80 - 16 = 64 px for the text; a longer link text is
    // cut.
    link->setFixedWidth(80);
    line->addWidget(link, 0, Qt::AlignVCenter);
    line->addStretch(1);
    column->addLayout(line);
    column->addSpacing(gap);

    QPushButton* home = link_button(parent, QStringLiteral("返回首页"), QColor(COLOR_TEXT_MUTED));
    column->addWidget(home, 0, Qt::AlignHCenter);
    column->addSpacing(bottom);
    column->addStretch(1);
    // Both members have the same type, so a swapped order would compile and exchange the two
    // links' actions.
    return {link, home};
}

}  // namespace client::ui::form
