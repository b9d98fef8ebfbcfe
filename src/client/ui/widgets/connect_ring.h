#pragma once

#include <QColor>
#include <QFrame>
#include <QPainterPath>
#include <QTimer>
#include <chrono>
#include <functional>

#include "client/ui/theme.h"

namespace client::ui {

struct ConnectRingOptions {
    std::chrono::milliseconds tick_interval{30};
};

// The round connect button of the home screen: a square canvas with a ring, a lightning glyph or
// a spinning arc. UI thread only.
class ConnectRing : public QFrame {
    Q_OBJECT
  public:
    ConnectRing(QWidget* parent, std::function<void()> command, int size = 148,
                const QColor& canvas_bg = QColor(COLOR_HERO_DARK), ConnectRingOptions options = {});

    // "disconnected", "connecting" or "connected"; anything else draws as disconnected.
    void set_state(const QString& state);
    void set_canvas_bg(const QColor& color);

    // One animation step: the arc turns 8 degrees counter-clockwise and the next step is queued.
    void tick();

    QString state() const { return state_; }
    int angle() const { return angle_; }
    bool tick_pending() const { return timer_.isActive(); }
    QColor canvas_bg() const { return canvas_bg_; }
    int ring_size() const { return size_; }
    QRectF ring_rect() const;
    QPointF glyph_center() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void start_anim();
    void stop_anim();
    const QPainterPath& glyph();

    std::function<void()> command_;
    QString state_ = QStringLiteral("disconnected");
    int angle_ = 0;
    int size_;
    QColor canvas_bg_;
    ConnectRingOptions options_;
    QTimer timer_;
    QPainterPath glyph_;
};

}  // namespace client::ui
