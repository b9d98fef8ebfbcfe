#pragma once

#include <array>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace client::api {

// Built-in channel labels.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> REGION_LABELS{{
    {"overseas", "境外一"},
    {"overseas_2", "境外二"},
    {"overseas_3", "境外三"},
    {"mainland", "大陆一"},
    {"mainland_2", "大陆二"},
}};

using RegionNames = std::map<std::string, std::string>;

// The service's channel names: an immutable table, replaced whole, safe to read from any thread.
std::shared_ptr<const RegionNames> region_names();

// Replaces region_names with id -> name from a channel list ("regions" of /vpn/regions); a missing
// or empty name maps to the id itself, later ids win, entries without an id are passed over.
void set_region_names(const nlohmann::ordered_json& regions);

bool is_overseas_region(std::string_view region_id);
bool is_mainland_region(std::string_view region_id);

// The service's name, else the built-in label, else the id.
std::string region_label(const std::string& region_id);

// "境外通道 · {label}", "大陆通道 · {label}", or the label alone for an id of neither kind.
std::string channel_display_label(const std::string& region_id);

}  // namespace client::api
