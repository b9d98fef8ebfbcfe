// The channel list in the home screen's card.
#include <gmock/gmock.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <functional>

#include "client/api/session_store.h"
#include "client/ui/channel_list.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/channel_rows.h"
#include "home_fixture.h"
#include "ui_env.h"

namespace home_test {
namespace {

using client::ui::ChannelGroupRow;
using client::ui::ChannelRecord;
using client::ui::SubChannelRow;
using nlohmann::ordered_json;
using ::testing::ElementsAre;

// Keeps the order of the records, so ElementsAre checks the sorting as well as the content.
std::vector<std::string> ids(const std::vector<ChannelRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

// Starts the service in the constructor, before a test body opens the application. Rows are looked
// up again on each call, so the helpers hold no row pointers across a change of the list.
class ChannelListTest : public HomeTest {
  protected:
    ChannelListTest() { start_service(); }
    QList<ChannelGroupRow*> groups() {
        return home().rows_frame()->findChildren<ChannelGroupRow*>();
    }
    QList<SubChannelRow*> channels() { return home().rows_frame()->findChildren<SubChannelRow*>(); }
    // Only rows of an open group exist, so null can mean that the channel's group is closed as
    // well as that the id is unknown.
    SubChannelRow* channel(const std::string& id) {
        for (auto* row : channels())
            if (row->region_id() == id) return row;
        return nullptr;
    }
    // Groups are addressed by position: 0 is overseas and 1 is mainland.
    void click_group(int index) { QTest::mouseClick(groups().at(index)->inner(), Qt::LeftButton); }
    void click_channel(const std::string& id) {
        // A fatal assertion leaves only this helper; the calling test carries on with its next
        // line.
        ASSERT_NE(channel(id), nullptr) << id;
        QTest::mouseClick(channel(id)->inner(), Qt::LeftButton);
    }
};

TEST_F(ChannelListTest, BuiltInGroupsOpenOneAtATimeAndSizeTheCard) {
    open_app();
    EXPECT_THAT(ids(home().overseas_subregions()),
                ElementsAre("overseas", "overseas_2", "overseas_3"));
    EXPECT_THAT(ids(home().mainland_subregions()), ElementsAre("mainland", "mainland_2"));
    shot("home_disconnected");

    struct Step {
        int click;  // 0 overseas row, 1 mainland row
        bool overseas_open, mainland_open;
        // A closed card is 170 high and each visible channel row adds 44: three rows give 170 +
        // 132 = 302, two give 170 + 88 = 258.
        int card_height;
        int rows;
        const char* shot;
    } steps[] = {
        {0, true, false, 302, 3, "home_overseas_open"},
        {1, false, true, 258, 2, "home_mainland_open"},  // opening one closes the other
        {1, false, false, 170, 0, nullptr},              // clicking the open one closes it
    };
    for (const Step& s : steps) {
        click_group(s.click);
        EXPECT_EQ(home().overseas_expanded(), s.overseas_open);
        EXPECT_EQ(home().mainland_expanded(), s.mainland_open);
        EXPECT_EQ(home().card()->height(), s.card_height);
        EXPECT_EQ(static_cast<int>(channels().size()), s.rows);
        if (s.shot) shot(s.shot);
    }
    // Titles come from the built-in labels, and the stored choice carries the tick.
    click_group(0);
    ASSERT_NE(channel("overseas_2"), nullptr);
    EXPECT_EQ(channel("overseas_2")->title_label()->text(), "境外二");
    EXPECT_EQ(channel("overseas")->tick_label()->text(), "✓");
    EXPECT_EQ(channel("overseas_2")->tick_label()->text(), "");
}

TEST_F(ChannelListTest, ServiceListIsSortedAndFilteredIntoTheGroups) {
    open_app();
    // The entries arrive out of order and include an empty name, an id that fits neither group, an
    // entry without an id and one that is switched off.
    home().apply_regions(ordered_json::parse(R"({
        "regions": [
            {"id": "overseas_2", "name": "日本"},
            {"id": "mainland", "name": "华东"},
            {"id": "overseas", "name": "香港"},
            {"id": "overseas_9", "name": ""},
            {"id": "overseas_4", "name": "美国"},
            {"id": "moon", "name": "月球"},
            {"name": "no id"},
            {"id": "mainland_2", "name": "华南", "configured": false}
        ],
        "defaultRegionId": "overseas"})"));
    // Known ids come first in their fixed order. The unknown overseas_9 and overseas_4 follow as
    // they arrived, not by number.
    EXPECT_THAT(ids(home().overseas_subregions()),
                ElementsAre("overseas", "overseas_2", "overseas_9", "overseas_4"));
    EXPECT_THAT(ids(home().mainland_subregions()), ElementsAre("mainland", "mainland_2"));

    click_group(0);
    EXPECT_EQ(home().card()->height(), 170 + 4 * 44);
    EXPECT_EQ(channel("overseas")->title_label()->text(), "香港");
    // An empty name shows the id once the service's names are taken.
    EXPECT_EQ(channel("overseas_9")->title_label()->text(), "overseas_9");
    EXPECT_EQ(channel("moon"), nullptr);

    // A channel that is not configured is muted and cannot be chosen.
    click_group(1);
    SubChannelRow* muted = channel("mainland_2");
    ASSERT_NE(muted, nullptr);
    EXPECT_EQ(client::ui::text_color(muted->title_label()), QColor(client::ui::COLOR_TEXT_MUTED));
    click_channel("mainland_2");
    // Both the selection and the open group stay as they were; an accepted choice would have
    // closed the group.
    EXPECT_EQ(home().selected_region_id(), "overseas");
    EXPECT_TRUE(home().mainland_expanded());

    // A list without channels changes nothing.
    for (const char* answer :
         {R"({"regions": []})", R"({})", R"([1, 2])", R"({"regions": [{"name": "x"}]})"}) {
        home().apply_regions(ordered_json::parse(answer));
        // Seven of the eight entries above have an id. "moon" is among them: it is kept in the
        // list although neither group shows it. None of these answers yields a channel, whether
        // the array is empty, the key is absent, the top level is not an object or the entry has
        // no id, so the old list stays.
        EXPECT_EQ(home().regions().size(), 7u) << answer;
    }
}

TEST_F(ChannelListTest, GroupWithoutConfiguredChannelsDoesNotOpen) {
    open_app();
    home().apply_regions(ordered_json::parse(R"({"regions": [
        {"id": "overseas", "name": "香港"},
        {"id": "mainland", "configured": false},
        {"id": "mainland_2", "configured": false}]})"));
    // A group counts as configured when at least one of its channels is. Here both mainland
    // entries are switched off, while the overseas entry says nothing and so counts as on.
    EXPECT_FALSE(home().mainland_configured());
    EXPECT_TRUE(home().overseas_configured());
    click_group(1);
    EXPECT_FALSE(home().mainland_expanded());
    EXPECT_EQ(client::ui::text_color(groups().at(1)->title_label()),
              QColor(client::ui::COLOR_TEXT_MUTED));

    // No mainland channel at all: the same.
    home().apply_regions(ordered_json::parse(R"({"regions": [{"id": "overseas"}]})"));
    // An absent group gets the same answer as one whose channels are all off, so its row stays but
    // does not open.
    EXPECT_FALSE(home().mainland_configured());
    click_group(1);
    EXPECT_FALSE(home().mainland_expanded());
}

TEST_F(ChannelListTest, ChoosingAChannelStoresItClosesTheGroupsAndSaysSo) {
    open_app();
    click_group(0);
    click_channel("overseas_2");
    EXPECT_EQ(home().selected_region_id(), "overseas_2");
    // Read back from the store, since selected_region_id() only shows what the screen holds in
    // memory.
    EXPECT_EQ(client::api::load_region_id(), "overseas_2");
    EXPECT_FALSE(home().overseas_expanded());
    // Back to the height of a card with both groups closed.
    EXPECT_EQ(home().card()->height(), 170);
    EXPECT_EQ(notice(), "已选 境外通道 · 境外二，请点击上方按钮连接");
    EXPECT_EQ(notice_color(), QColor(client::ui::COLOR_PRIMARY));
}

TEST_F(ChannelListTest, SelectionMissingFromTheListFallsBackInMemoryOnly) {
    // Stored before the application opens, because the screen takes its selection from there when
    // shown.
    client::api::save_region_id("overseas_3");
    open_app();
    EXPECT_EQ(home().selected_region_id(), "overseas_3");
    home().apply_regions(ordered_json::parse(
        R"({"regions": [{"id": "overseas"}, {"id": "mainland"}], "defaultRegionId": "mainland_9"})"));
    // The service's default is taken as given, even though the list has no mainland_9. The store
    // keeps the user's own choice.
    EXPECT_EQ(home().selected_region_id(), "mainland_9");
    EXPECT_EQ(client::api::load_region_id(), "overseas_3");
    // Opens the mainland group to create its row; with a selection outside the list, no row may
    // carry the tick.
    click_group(1);
    for (auto* row : channels()) EXPECT_EQ(row->tick_label()->text(), "") << row->region_id();

    // Without a default, "overseas" is taken.
    home().apply_regions(ordered_json::parse(R"({"regions": [{"id": "overseas_2"}]})"));
    // The fallback is fixed and is not looked up either: this list holds overseas_2 only.
    EXPECT_EQ(home().selected_region_id(), "overseas");
}

TEST_F(ChannelListTest, ShowingTheScreenReplacesAStoredIdOfNeitherKind) {
    client::api::save_region_id("moon");
    open_app();
    EXPECT_EQ(home().selected_region_id(), "overseas");
    // An id of neither kind is replaced in the store too, unlike a well-formed id that is merely
    // missing from the list.
    EXPECT_EQ(client::api::load_region_id(), "overseas");
}

TEST_F(ChannelListTest, EveryChangeIsRefusedWhileConnected) {
    open_app();
    click_group(0);
    click_channel("overseas_2");  // leaves the notice in the primary colour
    // No connection is made from the screen here; a running tunnel service is enough for it to
    // count as connected.
    wireguard.set_service(test_support::ServiceState::running);

    // Run after each attempt: the notice must explain the refusal, and neither the groups nor the
    // selection may have moved. The trace names the attempt in a failure message.
    const auto refused = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(notice(), "请先断开连接，再切换通道");
        EXPECT_EQ(notice_color(), QColor(client::ui::COLOR_PRIMARY)) << "colour unchanged";
        EXPECT_FALSE(home().overseas_expanded());
        EXPECT_FALSE(home().mainland_expanded());
        EXPECT_EQ(home().selected_region_id(), "overseas_2");
    };
    click_group(0);
    refused("overseas group");
    click_group(1);
    refused("mainland group");
    // Called directly because both groups are closed, so there is no channel row to click.
    home().select_region("mainland");
    refused("channel");
    EXPECT_EQ(client::api::load_region_id(), "overseas_2");
}

TEST(ChannelRecords, ConfiguredFlagAndOrderRules) {
    // A missing or null flag counts as configured, while false and 0 do not. Entries are dropped
    // when the id is a number or empty, or when the entry is not an object.
    const auto records = client::ui::channel_records(ordered_json::parse(R"([
        {"id": "a"}, {"id": "b", "configured": false}, {"id": "c", "configured": null},
        {"id": "d", "configured": 0}, {"id": 7}, "overseas", {"id": ""}])"));
    EXPECT_THAT(ids(records), ElementsAre("a", "b", "c", "d"));
    EXPECT_TRUE(records[0].configured);
    EXPECT_FALSE(records[1].configured);
    EXPECT_TRUE(records[2].configured);
    EXPECT_FALSE(records[3].configured);

    // Unknown ids keep their arrival order after the known ones.
    const auto sorted = client::ui::sort_regions(
        {{"x1", "", true}, {"mainland_2", "", true}, {"x2", "", true}, {"overseas", "", true}});
    // "overseas" arrives last and is moved to the front; x1 and x2 keep their order at the end.
    EXPECT_THAT(ids(sorted), ElementsAre("overseas", "mainland_2", "x1", "x2"));
}

// The "全局" badge sits where an open group's card rises: it is whole or not drawn at all.
TEST_F(HomeTest, TheModeBadgeIsWholeOrHidden) {
    start_service();
    open_app();
    settle();
    QFrame* badge = home().mode_badge();
    struct Case {
        const char* name;
        std::function<void()> act;
        bool shown;
    } cases[] = {
        {"groups_closed", [] {}, true},
        {"mainland_open", [&] { home().toggle_mainland_group(); }, false},
        {"overseas_open", [&] { home().toggle_overseas_group(); }, false},
        {"connected",
         [&] {
             home().toggle_overseas_group();  // closes it again
             wireguard.set_service(test_support::ServiceState::running);
             home().update_ui();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        const int card_top = home().card()->mapTo(&home(), QPoint(0, 0)).y();
        EXPECT_EQ(badge->isVisible(), c.shown);
        if (c.shown)
            EXPECT_LT(badge->geometry().bottom(), card_top);
        else
            EXPECT_LE(card_top, badge->geometry().bottom());  // it would have been covered
        shot(QStringLiteral("home_badge_%1").arg(c.name));
    }
}

}  // namespace
}  // namespace home_test
