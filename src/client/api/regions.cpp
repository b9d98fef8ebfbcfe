/*
 * Keeps the channel names last received from the service and turns channel ids into display
 * labels. A new list is built into a fresh table and swapped in atomically, so a reader keeps the
 * complete table it loaded even while a replacement arrives. Label lookups try that table, then
 * the built-in labels, then fall back to the id.
 */
#include "client/api/regions.h"

#include <atomic>

#include "client/api/text_util.h"

namespace client::api {
namespace {

// Starts with an empty table, so readers never get a null pointer.
std::atomic<std::shared_ptr<const RegionNames>>& names_slot() {
    static std::atomic<std::shared_ptr<const RegionNames>> slot{
        std::make_shared<const RegionNames>()};
    return slot;
}

// The underscore keeps look-alikes out: "overseas" and "overseas_2" match, "overseas2" does not.
// The size test must precede the index.
bool is_kind(std::string_view id, std::string_view kind) {
    if (id == kind) return true;
    return id.size() > kind.size() && id.substr(0, kind.size()) == kind && id[kind.size()] == '_';
}

}  // namespace

std::shared_ptr<const RegionNames> region_names() { return names_slot().load(); }

void set_region_names(const nlohmann::ordered_json& regions) {
    auto table = std::make_shared<RegionNames>();
    if (regions.is_array()) {
        for (const auto& region : regions) {
            if (!region.is_object()) continue;
            auto id = region.find("id");
            if (id == region.end() || id->is_null()) continue;
            const std::string key = value_text(*id);
            auto name = region.find("name");
            std::string text = name == region.end() || name->is_null() ? "" : value_text(*name);
            (*table)[key] = text.empty() ? key : text;
        }
    }
    // Input that is not an array still gets here and clears the names.
    names_slot().store(std::move(table));
}

bool is_overseas_region(std::string_view region_id) { return is_kind(region_id, "overseas"); }

bool is_mainland_region(std::string_view region_id) { return is_kind(region_id, "mainland"); }

std::string region_label(const std::string& region_id) {
    const auto names = region_names();
    if (auto it = names->find(region_id); it != names->end() && !it->second.empty()) {
        return it->second;
    }
    for (const auto& [id, label] : REGION_LABELS) {
        if (id == region_id) return std::string(label);
    }
    return region_id;
}

std::string channel_display_label(const std::string& region_id) {
    const std::string label = region_label(region_id);
    if (is_overseas_region(region_id)) return "境外通道 · " + label;
    if (is_mainland_region(region_id)) return "大陆通道 · " + label;
    return label;
}

}  // namespace client::api
