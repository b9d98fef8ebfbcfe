#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "client/api/api_error.h"

namespace client::api {

// The device-limit data (code, message, maxDevices, devices) when err is the service refusing a
// login or registration because the account's devices are used up; none otherwise.
std::optional<nlohmann::ordered_json> parse_device_limit_error(const ApiError& err);

}  // namespace client::api
