/*
 * Checks the channel rows as real widgets: one test compares their texts, colours and geometry,
 * the other sends mouse clicks to their parts and counts the callbacks that arrive. Both add the
 * rows to a QVBoxLayout, show the host and run pending events before they measure or click,
 * because the layout gives the rows their final places only then. The rows are children of the
 * host, which deletes them when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/channel_rows.h"
#include "ui_env.h"

using namespace client::ui;

namespace {

struct RowsTest : ::testing::Test {
    // A QWidget cannot be built without a QApplication, so this has to run before the test body
    // creates its host.
    void SetUp() override { ui_test::qt_app(); }
};

// A null point, which for QPoint means (0, 0), selects the centre of the target. The top left
// pixel therefore cannot be asked for through this helper.
void click(QWidget* target, QPoint at = {}) {
    QTest::mouseClick(target, Qt::LeftButton, {}, at.isNull() ? target->rect().center() : at);
}

}  // namespace

TEST_F(RowsTest, GroupRowsShowTheirTitleIconAndArrow) {
    QWidget host;
    // The expected rectangles below depend on this width: a group row's inner part is 400 - 20 -
    // 20 = 360 wide, a sub row's 400 - 44 - 20 = 336.
    host.setFixedWidth(400);
    auto* column = new QVBoxLayout(&host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* closed = new OverseasGroupRow(&host, [] {});
    auto* open = new MainlandGroupRow(
        &host, [] {}, true);
    auto* muted = new OverseasGroupRow(
        &host, [] {}, false, false);
    auto* sub_on = new SubChannelRow(&host, "境外一", "overseas", [](const std::string&) {});
    auto* sub_off = new SubChannelRow(&host, "境外二", "overseas_2", [](const std::string&) {});
    auto* sub_muted = new SubChannelRow(
        &host, "境外三", "overseas_3", [](const std::string&) {}, false);
    for (QWidget* row :
         std::initializer_list<QWidget*>{closed, open, muted, sub_on, sub_off, sub_muted})
        column->addWidget(row);
    sub_on->set_selected(true);
    // Selected and then deselected, so the empty tick expected below proves that deselecting
    // clears it, not just that a new row starts without one.
    sub_off->set_selected(true);
    sub_off->set_selected(false);
    host.show();
    QApplication::processEvents();
    ui_test::save_shot(&host, "channel_rows");

    struct Case {
        ChannelGroupRow* row;
        const char* title;
        const char* icon;
        const char* arrow;
        const char* color;
    } groups[] = {
        {closed, "境外通道", "🌐", "›", COLOR_TEXT},
        {open, "大陆通道", "\U0001F1E8\U0001F1F3", "▾", COLOR_TEXT},
        {muted, "境外通道", "🌐", "›", COLOR_TEXT_MUTED},
    };
    for (const Case& c : groups) {
        // The height is the inner part plus equal space above and below, 8 + 36 + 8 = 52. For the
        // sub rows it is 4 + 36 + 4 = 44.
        EXPECT_EQ(c.row->height(), 52);
        EXPECT_EQ(c.row->title_label()->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(c.row->icon_label()->text(), QString::fromUtf8(c.icon));
        EXPECT_EQ(c.row->arrow_label()->text(), QString::fromUtf8(c.arrow));
        EXPECT_EQ(text_color(c.row->title_label()), QColor(c.color)) << c.title;
        EXPECT_EQ(text_color(c.row->arrow_label()), QColor("#d1d5db"));
        EXPECT_EQ(c.row->inner()->geometry(), QRect(20, 8, 360, 36));
        EXPECT_EQ(c.row->inner()->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_EQ(sub_on->height(), 44);
    EXPECT_EQ(sub_on->inner()->geometry(), QRect(44, 4, 336, 36));
    EXPECT_EQ(sub_on->tick_label()->text(), "✓");
    EXPECT_EQ(text_color(sub_on->tick_label()), QColor(COLOR_PRIMARY));
    EXPECT_EQ(sub_off->tick_label()->text(), "");
    EXPECT_EQ(text_color(sub_on->title_label()), QColor(COLOR_TEXT));
    EXPECT_EQ(text_color(sub_muted->title_label()), QColor(COLOR_TEXT_MUTED));
    // Muting changes the title's colour but not the cursor.
    EXPECT_EQ(sub_muted->inner()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(sub_muted->region_id(), "overseas_3");
    // Nothing is clipped: every label gets the width its text needs.
    for (QLabel* label : host.findChildren<QLabel*>())
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
}

TEST_F(RowsTest, ClicksReachTheCallbackOnlyOnTargetsOfConfiguredRows) {
    for (bool configured : {true, false}) {
        int toggles = 0;
        std::vector<std::string> selected;
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        auto* group = new OverseasGroupRow(
            &host, [&] { ++toggles; }, false, configured);
        auto* sub = new SubChannelRow(
            &host, "境外二", "overseas_2", [&](const std::string& id) { selected.push_back(id); },
            configured);
        // Gives the tick label its mark before it is clicked, and makes the title click below land
        // on a row that is already selected.
        sub->set_selected(true);
        column->addWidget(group);
        column->addWidget(sub);
        host.resize(400, 200);
        host.show();
        QApplication::processEvents();

        // A null point means the centre. The column keeps its default margins here, so the inner
        // part is narrower than in the test above and its click point is worked out from the
        // actual width.
        struct Target {
            QWidget* widget;
            QPoint at;
            bool group_target;
            bool sub_target;
        } targets[] = {
            {group->inner(), {}, true, false},
            {group->icon_label(), {}, true, false},
            {group->title_label(), {}, true, false},
            {group->arrow_label(), {}, true, false},
            {group, QPoint(8, 26), false, false},  // the row's own margin
            {sub->inner(), QPoint(sub->inner()->width() - 40, 18), false, true},
            {sub->title_label(), {}, false, true},
            {sub->tick_label(), {}, false, false},  // the tick is not a click target
            {sub, QPoint(20, 22), false, false},
        };
        int expect_toggles = 0;
        size_t expect_selected = 0;
        for (const Target& t : targets) {
            click(t.widget, t.at);
            // A bool adds 0 or 1, so the configured pass ends at 4 toggles and 2 selections, and
            // the other pass stays at 0 for both.
            expect_toggles += configured && t.group_target;
            expect_selected += configured && t.sub_target;
            // Both counters are compared after each click, so a click that reaches the wrong row's
            // callback is caught at the target that caused it.
            EXPECT_EQ(toggles, expect_toggles) << configured;
            ASSERT_EQ(selected.size(), expect_selected) << configured;
        }
        for (const auto& id : selected) EXPECT_EQ(id, "overseas_2");
        QTest::mouseClick(group->title_label(), Qt::RightButton);
        EXPECT_EQ(toggles, expect_toggles);
        EXPECT_EQ(group->arrow_label()->text(), "›") << "the row does not change itself";
    }
}
