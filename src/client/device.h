#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace client {

// ~/.tarnvale/device_id
std::filesystem::path device_file();

// The stored device identity, or a new random UUID (version 4) stored for next time.
// Throws std::filesystem::filesystem_error when a new identity cannot be written.
std::string get_device_id();

// device_id, device_type "pc", device_name "电脑", in this order.
nlohmann::ordered_json get_device_payload();

}  // namespace client
