#pragma once

#include <QColor>
#include <QLabel>
#include <QPainterPath>

namespace client::ui {

// The lightning sign "⚡" as a filled outline `height` pixels high, its box at the origin. One
// shape for the connect ring and the account screens: colour-emoji faces draw it in their own
// colours and ignore the pen, and which face a label falls back to differs by platform.
QPainterPath bolt_outline(qreal height);

// A label whose text is "⚡", drawn as bolt_outline in the label's text colour, as high as its
// pixel font size.
class BoltLabel : public QLabel {
    Q_OBJECT
  public:
    BoltLabel(QWidget* parent, int pixel_size, const QColor& color);

    // As tall as a line of the emoji face at that size, so the headings keep their height.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int pixel_size_;
};

}  // namespace client::ui
