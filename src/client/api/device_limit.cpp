#include "client/api/device_limit.h"

#include <string_view>

#include "client/api/literal_parser.h"
#include "client/api/text_util.h"

namespace client::api {
namespace {

bool has_devices(const nlohmann::ordered_json& data) {
    auto it = data.find("devices");
    return it != data.end() && is_truthy(*it);
}

}  // namespace

std::optional<nlohmann::ordered_json> parse_device_limit_error(const ApiError& err) {
    // The detail object of an error answer, whatever the status.
    const auto& data = err.data();
    auto code = data.find("code");
    if ((code != data.end() && *code == "device_limit") || has_devices(data)) return data;

    // Some answers carry the object only in its printed form, as the message text.
    if (err.status() != 403 && err.status() != 409) return std::nullopt;
    const std::string_view text = err.what();
    if (text.empty() || text.front() != '{') return std::nullopt;
    if (text.find("device_limit") == text.npos && text.find("devices") == text.npos &&
        text.find("sessionId") == text.npos) {
        return std::nullopt;
    }
    auto parsed = parse_literal(text);
    if (!parsed || !parsed->is_object() || !has_devices(*parsed)) return std::nullopt;
    return parsed;
}

}  // namespace client::api
