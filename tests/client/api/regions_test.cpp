/*
 * Checks how region ids are sorted into overseas and mainland, which label is shown for them, and
 * that the table of names can be replaced while another thread reads it. That table outlives a
 * single test, so the fixture empties it after each one.
 */
#include "client/api/regions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace client::api;
using nlohmann::ordered_json;

class RegionsTest : public ::testing::Test {
  protected:
    void TearDown() override { set_region_names(ordered_json::array()); }
};

TEST_F(RegionsTest, Kinds) {
    struct Case {
        const char* id;
        bool overseas;
        bool mainland;
    };
    // An id belongs to a kind when it is the bare word or the word followed by an underscore.
    // Nothing needs to follow the underscore, so "mainland_" counts while "overseasx" does not.
    // Case matters.
    const Case cases[] = {
        {"overseas", true, false},   {"overseas_3", true, false}, {"overseas_x", true, false},
        {"overseasx", false, false}, {"mainland", false, true},   {"mainland_2", false, true},
        {"mainland_", false, true},  {"Mainland", false, false},  {"", false, false},
        {"other", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_overseas_region(c.id), c.overseas) << c.id;
        EXPECT_EQ(is_mainland_region(c.id), c.mainland) << c.id;
    }
}

TEST_F(RegionsTest, LabelsPreferTheServiceNames) {
    // No names are set yet, so these labels are built in. An unknown id is its own label and gets
    // no channel prefix.
    EXPECT_EQ(region_label("overseas_2"), "境外二");
    EXPECT_EQ(region_label("nobody"), "nobody");
    EXPECT_EQ(channel_display_label("mainland_2"), "大陆通道 · 大陆二");
    EXPECT_EQ(channel_display_label("overseas"), "境外通道 · 境外一");
    EXPECT_EQ(channel_display_label("nobody"), "nobody");

    set_region_names(ordered_json::parse(R"([
        {"id": "overseas_2", "name": "东京"},
        {"id": "mainland", "name": ""},
        {"id": "overseas_9"},
        {"id": "overseas_2", "name": "大阪"},
        {"name": "no id"},
        "not an object",
        {"id": 7, "name": null}
    ])"));
    EXPECT_EQ(region_label("overseas_2"), "大阪");    // later ids win
    EXPECT_EQ(region_label("mainland"), "mainland");  // an empty name maps to the id
    EXPECT_EQ(region_label("overseas_9"), "overseas_9");
    EXPECT_EQ(region_label("7"), "7");
    // Not in the table just set, so the built-in label still applies.
    EXPECT_EQ(region_label("overseas_3"), "境外三");
    EXPECT_EQ(channel_display_label("overseas_2"), "境外通道 · 大阪");
    // The four entries are overseas_2, mainland, overseas_9 and 7. The repeated id replaces its
    // first entry, and the items without an id or that are no object are skipped.
    EXPECT_EQ(region_names()->size(), 4u);
}

TEST_F(RegionsTest, ReadersSeeWholeTablesWhileTheyAreReplaced) {
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!done) {
            // Both lookups use the table from this one call. Calling region_names() for each could
            // compare two generations and count a false mix. The test for an empty table covers
            // the time before the first replacement.
            const auto names = region_names();
            // Each table names both channels with the same generation.
            if (!names->empty() && names->at("overseas") != names->at("mainland")) ++mixed;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string gen = std::to_string(i);
        set_region_names(ordered_json::array(
            {{{"id", "overseas"}, {"name", gen}}, {{"id", "mainland"}, {"name", gen}}}));
    }
    // Must come before join(), because the reader loops until it sees the flag.
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
