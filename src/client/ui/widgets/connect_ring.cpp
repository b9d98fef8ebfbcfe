#include "client/ui/widgets/connect_ring.h"
#include "client/ui/guarded.h"

#include <QFont>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QTransform>
#include <exception>

namespace client::ui {
namespace {

const QString GLYPH = QStringLiteral("⚡");

// Colour-bitmap emoji fonts have no outlines and ignore the pen, but the ring needs the glyph in
// its state's colour: take the first installed font (no substitutes) that outlines it. Asking a
// bitmap emoji font for outlines also upsets its glyph cache for every other size.
QPainterPath glyph_outline() {
    const QStringList installed = QFontDatabase::families();
    for (const char* family : {"Segoe UI Emoji", "Segoe UI Symbol", "DejaVu Sans"}) {
        const QString name = QString::fromLatin1(family);
        if (!installed.contains(name)) continue;
        QFont font(name);
        font.setPixelSize(34);
        QPainterPath path;
        path.addText(0, 0, font, GLYPH);
        const QRectF box = path.boundingRect();
        if (path.isEmpty() || box.height() < 4) continue;
        // Outline fonts draw this sign smaller than an emoji face does; match the emoji's height.
        const qreal scale = 40.0 / box.height();
        return QTransform::fromScale(scale, scale).map(path);
    }
    return {};
}

}  // namespace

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
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

QRectF ConnectRing::ring_rect() const {
    const int c = size_ / 2;
    const int r = c - 14;
    return QRectF(c - r, c - r, 2 * r, 2 * r);
}

QPointF ConnectRing::glyph_center() const {
    const int c = size_ / 2;
    return QPointF(c, c - 2);
}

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
    angle_ = (angle_ + 8) % 360;
    update();
    timer_.start(options_.tick_interval);
}

const QPainterPath& ConnectRing::glyph() {
    if (glyph_.isEmpty()) glyph_ = glyph_outline();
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
    if (path.isEmpty()) {
        // No outline font for the sign: the emoji face in its own colours is better than none.
        QFont font;
        font.setFamilies({QStringLiteral("Segoe UI Emoji")});
        font.setPixelSize(34);
        painter.setFont(font);
        painter.setPen(connected ? QColor(COLOR_GREEN) : QColor("#94a3b8"));
        QRectF box(0, 0, size_, size_);
        box.moveCenter(glyph_center());
        painter.drawText(box, Qt::AlignCenter, GLYPH);
        return;
    }
    const QPointF shift = glyph_center() - path.boundingRect().center();
    painter.setPen(Qt::NoPen);
    painter.setBrush(connected ? QColor(COLOR_GREEN) : QColor("#94a3b8"));
    painter.drawPath(path.translated(shift));
}

void ConnectRing::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    event->accept();
    guarded("ring command", [this] {
        if (command_) command_();
    });
}

}  // namespace client::ui
