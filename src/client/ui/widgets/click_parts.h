#pragma once

#include <QFrame>
#include <QLabel>
#include <functional>

class QMouseEvent;

namespace client::ui {

// The part of a row that takes clicks; labels inside it pass their clicks up to it.
class RowClickArea : public QFrame {
  public:
    RowClickArea(QWidget* parent, std::function<void()> on_click);

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    std::function<void()> on_click_;
};

// A label that keeps its clicks to itself, for parts of a row that are not click targets.
class InertLabel : public QLabel {
  public:
    InertLabel(const QString& text, QWidget* parent);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace client::ui
