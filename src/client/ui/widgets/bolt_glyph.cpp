#include "client/ui/widgets/bolt_glyph.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygonF>
#include <QTransform>

#include "client/ui/style.h"

namespace client::ui {
namespace {

const QString GLYPH = QStringLiteral("⚡");

// The first installed face (no substitutes) that outlines the sign. Asking a bitmap emoji face
// for outlines upsets its glyph cache for every other size, so only these are asked.
QPainterPath font_outline() {
    const QStringList installed = QFontDatabase::families();
    for (const char* family : {"Segoe UI Emoji", "Segoe UI Symbol", "DejaVu Sans"}) {
        const QString name = QString::fromLatin1(family);
        if (!installed.contains(name)) continue;
        QFont font(name);
        font.setPixelSize(34);
        QPainterPath path;
        path.addText(0, 0, font, GLYPH);
        if (!path.isEmpty() && path.boundingRect().height() >= 4) return path;
    }
    // No such face: a bolt of our own, so the sign still looks the same on both screens.
    QPainterPath path;
    path.addPolygon(QPolygonF({{14, 0}, {2, 22}, {11, 22}, {7, 40}, {22, 15}, {13, 15}, {18, 0}}));
    path.closeSubpath();
    return path;
}

const QPainterPath& unit_outline() {
    static const QPainterPath path = [] {
        const QPainterPath raw = font_outline();
        const QRectF box = raw.boundingRect();
        const qreal scale = 1.0 / box.height();
        return QTransform::fromScale(scale, scale).map(raw.translated(-box.topLeft()));
    }();
    return path;
}

}  // namespace

QPainterPath bolt_outline(qreal height) {
    return QTransform::fromScale(height, height).map(unit_outline());
}

BoltLabel::BoltLabel(QWidget* parent, int pixel_size, const QColor& color)
    : QLabel(parent), pixel_size_(pixel_size) {
    setTextFormat(Qt::PlainText);
    setText(GLYPH);
    set_pixel_font(this, pixel_size);
    set_text_color(this, color);
}

QSize BoltLabel::sizeHint() const {
    QFont emoji(emoji_font_family());
    emoji.setPixelSize(pixel_size_);
    const int line = QFontMetrics(emoji).height();
    return {line, line};
}

void BoltLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path = bolt_outline(pixel_size_);
    path.translate(QPointF(width(), height()) / 2 - path.boundingRect().center());
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(foregroundRole()));
    painter.drawPath(path);
}

}  // namespace client::ui
