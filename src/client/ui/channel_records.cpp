/*
 * Turns the service's region list into channel records, puts them in display order and splits them
 * into groups. channel_records drops unusable entries, and group_channels sorts what is left
 * before filtering, so each group keeps the display order. The functions share no state and leave
 * their inputs unchanged.
 */
#include <algorithm>

#include "client/api/regions.h"
#include "client/ui/channel_list.h"

namespace client::ui {

std::vector<ChannelRecord> default_regions() {
    return {{"overseas", "境外一", true},
            {"overseas_2", "境外二", true},
            {"overseas_3", "境外三", true},
            {"mainland", "大陆一", true},
            {"mainland_2", "大陆二", true}};
}

std::vector<ChannelRecord> sort_regions(std::vector<ChannelRecord> records) {
    const auto key = [](const ChannelRecord& record) {
        const auto it = std::find(REGION_ORDER.begin(), REGION_ORDER.end(), record.id);
        // Known ids get 0 to 4 and others 99, so "x", "mainland", "overseas" have keys 99, 3, 0
        // and come out reversed. Equal keys keep their order through the stable sort.
        return it == REGION_ORDER.end() ? 99 : static_cast<int>(it - REGION_ORDER.begin());
    };
    std::stable_sort(
        records.begin(), records.end(),
        [&](const ChannelRecord& a, const ChannelRecord& b) { return key(a) < key(b); });
    return records;
}

std::vector<ChannelRecord> channel_records(const nlohmann::ordered_json& regions) {
    std::vector<ChannelRecord> records;
    if (!regions.is_array()) return records;
    for (const auto& entry : regions) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()) continue;
        ChannelRecord record;
        record.id = id->get<std::string>();
        if (const auto name = entry.find("name"); name != entry.end() && name->is_string())
            record.name = name->get<std::string>();
        // Follows truthiness: 0 and "" mean false, while any other text, even "false", means true.
        // Null, arrays and objects leave the default of true.
        if (const auto flag = entry.find("configured"); flag != entry.end()) {
            if (flag->is_boolean())
                record.configured = flag->get<bool>();
            else if (flag->is_number())
                record.configured = flag->get<double>() != 0;
            else if (flag->is_string())
                record.configured = !flag->get<std::string>().empty();
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<ChannelRecord> group_channels(const std::vector<ChannelRecord>& regions,
                                          bool overseas) {
    std::vector<ChannelRecord> group;
    // The sorted list is a temporary of this loop, so its records can be moved out without
    // touching regions.
    for (auto& record : sort_regions(regions.empty() ? default_regions() : regions)) {
        const bool in_group =
            overseas ? api::is_overseas_region(record.id) : api::is_mainland_region(record.id);
        // An id that belongs to neither group appears in neither list.
        if (in_group) group.push_back(std::move(record));
    }
    return group;
}

bool any_configured(const std::vector<ChannelRecord>& channels) {
    return std::any_of(channels.begin(), channels.end(),
                       [](const ChannelRecord& record) { return record.configured; });
}

}  // namespace client::ui
