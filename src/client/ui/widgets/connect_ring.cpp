/*
 * Draws a round button with QPainter and runs a stored command when it is left-clicked. The state
 * string is the shared switch: set_state stores it and starts or stops the timer, tick moves the
 * angle while the state is "connecting", and paintEvent picks colours and shape from it. Painting
 * changes neither state nor angle, so whatever alters them must call update() itself.
 */
#include "client/ui/widgets/connect_ring.h"
#include "client/ui/guarded.h"
#include "client/ui/widgets/bolt_glyph.h"

#include <QFont>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QTransform>
#include <exception>

namespace client::ui {

ConnectRing::ConnectRing(QWidget* parent, std::function<void()> command, int size,
                         const QColor& canvas_bg, ConnectRingOptions options)
    : QFrame(parent),
      command_(std::move(command)),
      size_(size),
      canvas_bg_(canvas_bg),
      options_(options) {
    setFixedSize(size_, size_);
    setFrameShape(QFrame::NoFrame);
    setCursor(Qt::PointingHandCursor);
    // Single shot, so the spin goes on only because tick starts the timer again after each step.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

// The centre is halved in whole pixels and the radius leaves 14 pixels around it: size 148 gives c
// = 74, r = 60 and a box of 120 by 120 at (14, 14).
QRectF ConnectRing::ring_rect() const {
    const int c = size_ / 2;
    const int r = c - 14;
    return QRectF(c - r, c - r, 2 * r, 2 * r);
}

QPointF ConnectRing::glyph_center() const {
    const int c = size_ / 2;
    return QPointF(c, c - 2);
}

// A repeated "connecting" takes one step at once and restarts the wait. The angle is kept between
// spins, so the arc resumes where it stopped.
void ConnectRing::set_state(const QString& state) {
    state_ = state;
    if (state_ == QLatin1String("connecting")) {
        start_anim();
    } else {
        stop_anim();
    }
    update();
}

void ConnectRing::set_canvas_bg(const QColor& color) {
    if (color == canvas_bg_) return;
    canvas_bg_ = color;
    update();
}

void ConnectRing::start_anim() {
    timer_.stop();
    tick();
}

void ConnectRing::stop_anim() { timer_.stop(); }

void ConnectRing::tick() {
    // The chain lives only while spinning, so at most one step is ever queued.
    if (state_ != QLatin1String("connecting")) return;
    // Wraps at a full turn: 352 becomes 0, after 45 steps.
    angle_ = (angle_ + 8) % 360;
    update();
    timer_.start(options_.tick_interval);
}

const QPainterPath& ConnectRing::glyph() {
    if (glyph_.isEmpty()) glyph_ = bolt_outline(40);  // as high as the emoji face drew it
    return glyph_;
}

void ConnectRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), canvas_bg_);

    const QRectF box = ring_rect();
    const bool connecting = state_ == QLatin1String("connecting");
    const bool connected = state_ == QLatin1String("connected");
    const QColor outline = connected    ? QColor("white")
                           : connecting ? QColor("#4a5568")
                                        : QColor("#64748b");
    painter.setPen(QPen(outline, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box);

    if (connecting) {
        QPen arc(QColor("white"), 3);
        arc.setCapStyle(Qt::FlatCap);
        painter.setPen(arc);
        // Qt counts angles like the ring does: from three o'clock, counter-clockwise, in 1/16°.
        painter.drawArc(box, angle_ * 16, 80 * 16);
        return;
    }

    const QPainterPath& path = glyph();
    // Centres the path by its bounding box, since the outline's box starts at the origin and not
    // at its middle.
    const QPointF shift = glyph_center() - path.boundingRect().center();
    painter.setPen(Qt::NoPen);
    painter.setBrush(connected ? QColor(COLOR_GREEN) : QColor("#94a3b8"));
    painter.drawPath(path.translated(shift));
}

void ConnectRing::mousePressEvent(QMouseEvent* event) {
    // Other buttons take the base class's handling and never reach the command.
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    event->accept();
    guarded("ring command", [this] {
        if (command_) command_();
    });
}

}  // namespace client::ui
