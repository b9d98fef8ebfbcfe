/*
 * Cuts texts to the room a widget has while text() keeps the whole string. For the label, lay_out
 * is the single source: the height asked for, the lines painted, the cut flag and the tooltip
 * decision all come from it, so they agree at a given width. Nothing is cached, and each query
 * lays the text out again with the current font. The radio button swaps in a shortened text only
 * while painting.
 */
#include "client/ui/widgets/elided_text.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

namespace client::ui {
namespace {

// One step from line to line, the same for the height asked for and the lines drawn.
int line_step(const QFontMetrics& metrics) {
    // The larger of the two, because a font with negative leading has a line spacing below its
    // height and its lines would overlap.
    return std::max(metrics.lineSpacing(), metrics.height());
}

}  // namespace

// At least one line is allowed: with 0, the last-line test in lay_out would compare against -1,
// never match, and leave the text unlimited.
ClampedLabel::ClampedLabel(QWidget* parent, int max_lines)
    : QLabel(parent), max_lines_(std::max(1, max_lines)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

int ClampedLabel::text_width() const { return std::max(1, contentsRect().width()); }

// Breaks the text into at most max_lines_ lines of the given width. With a limit of 2, the first
// line wraps normally and the second receives all that is left, elided if it is too wide. An empty
// text gives no lines and height 0.
ClampedLabel::Lines ClampedLabel::lay_out(int width) const {
    Lines out;
    QString all = this->text();
    if (all.isEmpty()) return out;
    // QTextLayout breaks at the line separator character, not at a plain newline. The swap is one
    // character for one, so positions in the layout still index into this string.
    all.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(all, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QFontMetrics metrics(font());
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (out.lines.size() == max_lines_ - 1) {
            // The last line allowed takes the rest of the text, cut to the width.
            const QString rest = all.mid(line.textStart()).replace(QChar::LineSeparator, ' ');
            const QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
            // Eliding returns the text unchanged when it fits, so a difference means something was
            // cut.
            out.cut = shown != rest;
            out.lines << shown;
            break;
        }
        // Trimming drops the space or separator at which the line was broken, which would
        // otherwise shift centred or right-aligned text.
        out.lines << all.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    out.height = static_cast<int>(out.lines.size()) * line_step(metrics);
    return out;
}

QStringList ClampedLabel::shown_lines() const { return lay_out(text_width()).lines; }

bool ClampedLabel::clamped() const { return lay_out(text_width()).cut; }

// Margins are taken off before the layout and added back after it. The inner width stays at least
// 1 even when the margins are wider than the label.
int ClampedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const int inner = std::max(1, width - m.left() - m.right());
    return lay_out(inner).height + m.top() + m.bottom();
}

QSize ClampedLabel::sizeHint() const {
    // As wide as the space it gets; the height follows that width.
    const int width = std::max(1, this->width());
    return {QLabel::sizeHint().width(), heightForWidth(width)};
}

// One line: the layout asks heightForWidth for the height at the width it gives.
QSize ClampedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    const int line = text().isEmpty() ? 0 : line_step(fontMetrics());
    return {1, line + m.top() + m.bottom()};
}

// Uses the same step between lines as lay_out's height, so the last line ends inside the height
// that was asked for.
void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    const Lines lines = lay_out(area.width());
    const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
    int y = area.top();
    for (const QString& line : lines.lines) {
        painter.drawText(QRect(area.left(), y, area.width(), metrics.height()),
                         int(horizontal | Qt::AlignTop) | Qt::TextSingleLine, line);
        y += line_step(metrics);
    }
}

bool ClampedLabel::event(QEvent* event) {
    // A tooltip set on the label itself wins and goes to QLabel. Otherwise the whole text pops up
    // only while part of it is cut, and a tooltip still on screen is hidden.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        if (clamped())
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

ElidedRadioButton::ElidedRadioButton(const QString& text, QWidget* parent)
    : QRadioButton(text, parent) {
    setToolTip(text);
    // A radio button's own policy never shrinks below the whole text.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The width the style leaves for the contents beside the indicator, never negative.
int ElidedRadioButton::text_room() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect label = style()->subElementRect(QStyle::SE_RadioButtonContents, &option, this);
    return std::max(0, label.width());
}

QString ElidedRadioButton::shown_text() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, text_room());
}

// Room for the indicator and "…": the layout gives the width, the text follows it.
QSize ElidedRadioButton::minimumSizeHint() const {
    const QSize full = QRadioButton::sizeHint();
    const int indicator = style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, this) +
                          style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, this);
    return {indicator + fontMetrics().horizontalAdvance(QStringLiteral("…")) + 4, full.height()};
}

void ElidedRadioButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Only the style option's copy is shortened; the button's own text stays whole for the next
    // width.
    option.text = shown_text();
    painter.drawControl(QStyle::CE_RadioButton, option);
}

}  // namespace client::ui
