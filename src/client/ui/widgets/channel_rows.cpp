/*
 * Builds the rows of the channel list: one kind for a group and an indented kind for a channel
 * inside it. Both put a RowClickArea in a fixed-height frame and the labels inside that area, so a
 * press the labels pass up ends in the row's single callback. The callback runs only for a
 * configured row; an unconfigured one shows a muted title and takes the press without acting.
 * Neither kind stores whether it is open or selected beyond the text of its arrow or tick.
 */
#include "client/ui/widgets/channel_rows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <exception>

#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/click_parts.h"

namespace client::ui {

namespace {

// The outer layout holds the margins and the inner one, which is returned, takes the labels.
// Margins therefore lie outside the click area: a group row leaves 52 - 8 - 8 = 36 pixels of
// clickable height, and a channel row 44 - 4 - 4 = 36 as well.
QHBoxLayout* inner_layout(QFrame* row, QWidget* inner, int height, QMargins margins) {
    row->setFixedHeight(height);
    row->setFrameShape(QFrame::NoFrame);
    auto* outer = new QHBoxLayout(row);
    outer->setContentsMargins(margins);
    outer->setSpacing(0);
    outer->addWidget(inner);
    auto* layout = new QHBoxLayout(inner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QLabel* make_title(QWidget* parent, const QString& text, int pixel_size, bool configured) {
    auto* label = plain_label(text, parent);
    set_pixel_font(label, pixel_size);
    set_text_color(label, QColor(configured ? COLOR_TEXT : COLOR_TEXT_MUTED));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

}  // namespace

ChannelGroupRow::ChannelGroupRow(QWidget* parent, std::function<void()> on_toggle,
                                 const QString& title, const QString& icon, bool expanded,
                                 bool configured)
    : QFrame(parent), on_toggle_(std::move(on_toggle)), configured_(configured) {
    // The click area is a child of the row, so the captured this stays valid as long as the area
    // exists. The callback is tested because calling an empty std::function throws.
    inner_ = new RowClickArea(this, [this] {
        if (configured_ && on_toggle_) on_toggle_();
    });
    QHBoxLayout* layout = inner_layout(this, inner_, 52, QMargins(20, 8, 20, 8));

    icon_ = plain_label(icon, inner_);
    set_emoji_font(icon_, 18);
    icon_->setFixedWidth(28);
    layout->addWidget(icon_);

    title_ = make_title(inner_, title, 15, configured);
    layout->addSpacing(8);
    // The stretch gives the title all spare width, which pushes the arrow to the right edge.
    layout->addWidget(title_, 1);

    arrow_ = plain_label(expanded ? QStringLiteral("▾") : QStringLiteral("›"), inner_);
    set_pixel_font(arrow_, 18);
    set_text_color(arrow_, QColor("#d1d5db"));
    layout->addWidget(arrow_);
}

// Defined here because the header only forward-declares RowClickArea, and converting it to
// QWidget* needs the full type.
QWidget* ChannelGroupRow::inner() const { return inner_; }

OverseasGroupRow::OverseasGroupRow(QWidget* parent, std::function<void()> on_toggle, bool expanded,
                                   bool configured)
    : ChannelGroupRow(parent, std::move(on_toggle), QStringLiteral("境外通道"), QStringLiteral("🌐"),
                      expanded, configured) {}

MainlandGroupRow::MainlandGroupRow(QWidget* parent, std::function<void()> on_toggle, bool expanded,
                                   bool configured)
    : ChannelGroupRow(parent, std::move(on_toggle), QStringLiteral("大陆通道"),
                      QStringLiteral("🇨🇳"), expanded, configured) {}

SubChannelRow::SubChannelRow(QWidget* parent, const QString& title, std::string region_id,
                             std::function<void(const std::string&)> on_select, bool configured)
    : QFrame(parent),
      region_id_(std::move(region_id)),
      on_select_(std::move(on_select)),
      configured_(configured) {
    inner_ = new RowClickArea(this, [this] {
        // The callback gets a reference to this row's own string, so it must copy the id to keep
        // it longer than the row.
        if (configured_ && on_select_) on_select_(region_id_);
    });
    // A left margin of 44 against the group row's 20 sets the channel in under its group.
    QHBoxLayout* layout = inner_layout(this, inner_, 44, QMargins(44, 4, 20, 4));

    title_ = make_title(inner_, title, 14, configured);
    layout->addWidget(title_, 1);

    // A press on the tick stops at the InertLabel and does not select the row.
    tick_ = new InertLabel(QString(), inner_);
    set_pixel_font(tick_, 14);
    set_text_color(tick_, QColor(COLOR_PRIMARY));
    layout->addWidget(tick_);
}

QWidget* SubChannelRow::inner() const { return inner_; }

void SubChannelRow::set_selected(bool selected) {
    // Only this row changes; taking the tick off the previously selected row is up to the caller.
    tick_->setText(selected ? QStringLiteral("✓") : QString());
}

}  // namespace client::ui
