/*
 * Two small widgets settle what a mouse press in a row does: one runs a callback on a left press
 * and leaves other buttons to Qt, the other accepts every press so that it goes no further.
 */
#include "client/ui/widgets/click_parts.h"

#include <QMouseEvent>

#include "client/ui/guarded.h"

namespace client::ui {

RowClickArea::RowClickArea(QWidget* parent, std::function<void()> on_click)
    : QFrame(parent), on_click_(std::move(on_click)) {
    setCursor(Qt::PointingHandCursor);
}

void RowClickArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    event->accept();
    guarded("row click", on_click_);
}

InertLabel::InertLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Set before the text, so that markup in it is shown literally.
    setTextFormat(Qt::PlainText);
    setText(text);
}

void InertLabel::mousePressEvent(QMouseEvent* event) { event->accept(); }

}  // namespace client::ui
