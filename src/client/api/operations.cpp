/*
 * Maps each service operation onto the shared request function: fields or query parameters are
 * collected, sent to a fixed path, and the decoded object is handed back. Registration and login
 * also merge in the device payload, while logout and the content texts swallow API errors instead
 * of passing them on. No state is kept here between calls.
 */
#include "client/api/operations.h"

#include "client/api/api_error.h"
#include "client/api/regions.h"
#include "client/api/request.h"
#include "client/device.h"

namespace client::api {
namespace {

using nlohmann::ordered_json;

constexpr double VPN_CONFIG_TIMEOUT = 30.0;

// The device payload follows the operation's own fields, then the optional revoke id.
ordered_json account_body(ordered_json fields, const std::string& revoke_session_id) {
    const ordered_json device = get_device_payload();
    // Overwrites any operation field of the same name, so the device payload wins over what the
    // caller supplied.
    for (const auto& [key, value] : device.items()) fields[key] = value;
    // With an empty id the field is left out altogether, not sent as an empty text.
    if (!revoke_session_id.empty()) fields["revoke_session_id"] = revoke_session_id;
    return fields;
}

ordered_json post(const char* path, ordered_json body) {
    RequestOptions options;
    options.json = std::move(body);
    return request("POST", path, options);
}

// An answer whose "content" is absent or not text gives the same "" as a failed request, so
// callers cannot tell these cases apart.
std::string content(const char* path) {
    try {
        const ordered_json answer = request("GET", path);
        auto it = answer.find("content");
        if (it == answer.end() || !it->is_string()) return "";
        return it->get<std::string>();
    } catch (const ApiError&) {
        // The profile screen shows its own text for empty content.
        return "";
    }
}

}  // namespace

ordered_json register_account(const std::string& username, const std::string& email,
                              const std::string& password, const std::string& phone,
                              const std::string& revoke_session_id) {
    ordered_json fields = ordered_json::object();
    fields["username"] = username;
    fields["email"] = email;
    fields["password"] = password;
    // Sent even when empty, unlike the revoke id.
    fields["phone"] = phone;
    return post("/auth/register", account_body(std::move(fields), revoke_session_id));
}

ordered_json login(const std::string& email, const std::string& password,
                   const std::string& revoke_session_id) {
    ordered_json fields = ordered_json::object();
    fields["email"] = email;
    fields["password"] = password;
    return post("/auth/login", account_body(std::move(fields), revoke_session_id));
}

void logout() {
    try {
        post("/auth/logout", get_device_payload());
    } catch (const ApiError&) {
        // A failed logout request must never stop the local logout.
    }
}

ordered_json get_me() { return request("GET", "/user/me"); }

ordered_json get_regions() { return request("GET", "/vpn/regions"); }

ordered_json get_vpn_config(const std::string& region_id) {
    RequestOptions options;
    options.query = {{"region_id", region_id},
                     {"split_lan", is_overseas_region(region_id) ? "0" : "1"},
                     {"client", "windows"}};
    options.timeout = VPN_CONFIG_TIMEOUT;
    return request("GET", "/vpn/config", options);
}

std::string get_about() { return content("/content/about"); }

std::string get_disclaimer() { return content("/content/disclaimer"); }

std::string get_contact_us() { return content("/content/contact-us"); }

// The body holds just these three figures; no device payload is merged in.
ordered_json report_usage(std::int64_t bytes_up, std::int64_t bytes_down,
                          std::int64_t online_seconds) {
    ordered_json body = ordered_json::object();
    body["bytes_up"] = bytes_up;
    body["bytes_down"] = bytes_down;
    body["online_seconds"] = online_seconds;
    return post("/usage/heartbeat", std::move(body));
}

}  // namespace client::api
