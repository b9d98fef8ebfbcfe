#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// The channel records behind the home screen's list, free of Qt.
namespace client::ui {

struct ChannelRecord {
    std::string id;
    std::string name;  // may be empty: the row then shows region_label(id)
    bool configured = true;
    bool operator==(const ChannelRecord&) const = default;
};

// Display order; other ids follow, in the order they arrived.
inline constexpr std::array<std::string_view, 5> REGION_ORDER{
    "overseas", "overseas_2", "overseas_3", "mainland", "mainland_2"};

// The five built-in channels, a new list on every call.
std::vector<ChannelRecord> default_regions();

// Stable sort by position in REGION_ORDER, unknown ids last.
std::vector<ChannelRecord> sort_regions(std::vector<ChannelRecord> records);

// The service's "regions" list as records. Entries that are not objects or have no text id are
// passed over; a missing or null "configured" counts as true.
std::vector<ChannelRecord> channel_records(const nlohmann::ordered_json& regions);

// One group's channels in display order, from `regions`, or from the built-in list when empty.
std::vector<ChannelRecord> group_channels(const std::vector<ChannelRecord>& regions, bool overseas);

// A group with no channel, or with none configured, cannot be opened.
bool any_configured(const std::vector<ChannelRecord>& channels);

}  // namespace client::ui
