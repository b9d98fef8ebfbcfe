/*
 * Answers API requests: handle() finds the route for a path and method, checks the login where the
 * route asks for one, parses a POST body and runs the handler. Accounts, usage and proxy users go
 * through State, while the server key pair, the banner and the release answer are prepared once by
 * the constructor. Region ids link two of the routes: vpn_regions lists them, and vpn_config turns
 * one into a WireGuard config or proxy access.
 */
#include "api_routes.h"

#include "gif.h"
#include "state.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace dev_service {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const char* const kAbout =
    "PeloraVPN 是一款简洁的桌面网络加速客户端，一键连接境外与大陆通道。\n"
    "当前连接的是开发用的替身服务，所有数据仅保存在本机内存中。";
const char* const kDisclaimer =
    "本服务仅供合法用途使用。用户应遵守所在地区的法律法规，"
    "不得利用本服务从事任何违法活动；因用户自身行为产生的后果由用户自行承担。";
const char* const kContact = "客服邮箱：support@example.com\n工作时间：每天 9:00–21:00（北京时间）";

// Id and shown name. The order counts, as vpn_regions makes the first one the default.
const std::vector<std::pair<std::string, std::string>> kBuiltInRegions = {{"overseas", "香港"},
                                                                          {"overseas_2", "日本"},
                                                                          {"overseas_3", "新加坡"},
                                                                          {"mainland", "华东"},
                                                                          {"mainland_2", "华南"}};

// Body of a POST: a JSON object, or a refusal.
std::optional<ApiReply> parse_body(const std::string& text, json& out) {
    // An empty body stands for {}, so a POST without one, such as a logout, still runs. Broken
    // JSON gives a discarded value instead of an exception.
    out = text.empty() ? json::object() : json::parse(text, nullptr, false);
    if (out.is_discarded()) return validation_reply("body", "请求体不是有效的 JSON");
    if (!out.is_object()) return validation_reply("body", "请求体必须是 JSON 对象");
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> served_regions(const Options& options) {
    return options.regions.empty() ? kBuiltInRegions : options.regions;
}

// A configured mode wins over the defaults: with "off" set for mainland the result is "off", not
// "socks5". vpn_config treats a mode it does not know like "ws".
std::string region_mode(const Options& options, const std::string& region_id) {
    if (auto it = options.region_modes.find(region_id); it != options.region_modes.end())
        return it->second;
    if (region_id == "mainland") return "socks5";
    if (region_id == "mainland_2") return "wireguard";
    return "ws";
}

// Each ApiRoutes makes its own server key pair, so WireGuard configs handed out before a restart
// name the earlier key.
ApiRoutes::ApiRoutes(State& state)
    : state_(state),
      server_keys_(generate_wg_keypair()),
      banner_gif_(state.options().banner_image.empty() ? make_banner_gif()
                                                       : state.options().banner_image) {
    const auto& text = state.options().release_answer;
    release_ = text.empty() ? ordered_json{{"hasUpdate", false}}
                            : ordered_json::parse(text, nullptr, false);
    // Broken JSON is a discarded value and ends here too, so a bad setting stops the start instead
    // of reaching a client.
    if (!release_.is_object())
        throw std::invalid_argument("the release answer is not a JSON object");
}

ApiReply ApiRoutes::handle(const ApiRequest& r) {
    using Handler = std::function<ApiReply(const json& body, const Accounts::User& user)>;
    struct Route {
        const char* method;
        const char* path;
        bool needs_login;
        Handler run;
    };
    auto content = [](const char* text) {
        return [text](const json&, const Accounts::User&) {
            return json_reply(200, {{"content", text}});
        };
    };
    // Built anew for each call, because handlers capture r, the current request, by reference.
    const Route routes[] = {
        {"GET", "/connecttest.txt", false,
         [](const json&, const Accounts::User&) {
             return ApiReply{200, "text/plain", "PeloraVPN connect test\n"};
         }},
        {"POST", "/api/auth/register", false,
         [&](const json& body, const Accounts::User&) {
             return state_.accounts().register_user(body);
         }},
        {"POST", "/api/auth/login", false,
         [&](const json& body, const Accounts::User&) { return state_.accounts().login(body); }},
        {"POST", "/api/auth/logout", false,
         [&](const json&, const Accounts::User&) {
             // The route does not ask for a login because Accounts::logout checks the token itself
             // and gives its own 401.
             return state_.accounts().logout(r.bearer_token);
         }},
        {"GET", "/api/user/me", true,
         [&](const json&, const Accounts::User& user) {
             return json_reply(200, {{"email", user.email},
                                     {"username", user.username},
                                     {"maxDevices", state_.options().device_limit}});
         }},
        {"GET", "/api/vpn/regions", false,
         [&](const json&, const Accounts::User&) { return vpn_regions(); }},
        {"GET", "/api/vpn/config", true,
         [&](const json&, const Accounts::User& user) { return vpn_config(r, user.email); }},
        {"GET", "/api/content/about", false, content(kAbout)},
        {"GET", "/api/content/disclaimer", false, content(kDisclaimer)},
        {"GET", "/api/content/contact-us", false, content(kContact)},
        {"POST", "/api/usage/heartbeat", true,
         [&](const json& body, const Accounts::User& user) { return heartbeat(body, user.email); }},
        {"GET", "/api/release/check", false,
         [&](const json&, const Accounts::User&) { return release_check(); }},
        {"GET", "/api/content/ad-banner", false,
         [&](const json&, const Accounts::User&) { return ad_banner(); }},
        {"GET", "/api/content/banner/image", false,
         [&](const json&, const Accounts::User&) {
             return ApiReply{200, "image/gif", banner_gif_};
         }},
    };

    // A known path with the wrong method is told apart from an unknown path: GET /api/auth/login
    // gives 405, GET /api/none gives 404.
    const Route* match = nullptr;
    bool path_known = false;
    for (const auto& route : routes) {
        if (r.path != route.path) continue;
        path_known = true;
        if (r.method == route.method) match = &route;
    }
    if (!match)
        return path_known ? detail_reply(405, "Method Not Allowed")
                          : detail_reply(404, "Not Found");

    // Stays empty for routes that need no login. The token is checked before the body, so a bad
    // one gets 401 even when the JSON is broken too.
    Accounts::User user;
    if (match->needs_login) {
        auto found = state_.accounts().user_for_token(r.bearer_token);
        if (!found) return detail_reply(401, "未登录");
        user = *found;
    }
    json body = json::object();
    if (r.method == "POST")
        if (auto refused = parse_body(r.body, body)) return *refused;
    return match->run(body, user);
}

// Regions that are off stay in the list with configured set to false. The default is the first
// region, whatever its mode.
ApiReply ApiRoutes::vpn_regions() const {
    ordered_json regions = ordered_json::array();
    const auto& options = state_.options();
    for (const auto& [id, name] : served_regions(options))
        regions.push_back(
            {{"id", id}, {"name", name}, {"configured", region_mode(options, id) != "off"}});
    std::string first = regions.empty() ? "overseas" : regions[0]["id"].get<std::string>();
    return json_reply(200, {{"regions", regions}, {"defaultRegionId", first}});
}

ApiReply ApiRoutes::vpn_config(const ApiRequest& r, const std::string& email) {
    auto q = r.query.find("region_id");
    if (q == r.query.end() || q->second.empty())
        return validation_reply("region_id", "缺少通道编号", "query");
    const std::string& id = q->second;
    const auto& options = state_.options();
    auto regions = served_regions(options);
    // Has to come before region_mode, which answers "ws" for an id it does not know.
    if (std::none_of(regions.begin(), regions.end(), [&](const auto& p) { return p.first == id; }))
        return detail_reply(404, "通道不存在");
    std::string mode = region_mode(options, id);
    if (mode == "off") return detail_reply(400, "该通道暂未配置");

    if (mode == "wireguard") {
        WgKeyPair client = generate_wg_keypair();
        unsigned n = next_client_address_++;
        std::string address =
            "10.66." + std::to_string((n / 254) % 256) + "." + std::to_string(n % 254 + 1) + "/32";
        std::string host = state_.public_host();
        // An IPv6 address has colons of its own, so brackets part it from the port: fd00::1
        // becomes [fd00::1]:51820. A configured endpoint is used as it stands.
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        std::string endpoint =
            options.wireguard_endpoint.empty() ? host + ":51820" : options.wireguard_endpoint;
        auto split = r.query.find("split_lan");
        // Only the value "1" turns it on; "true" or a missing split_lan leaves it off.
        bool split_lan = split != r.query.end() && split->second == "1";
        std::string config = build_wg_config({client.private_key, address, "10.66.0.1",
                                              server_keys_.public_key, endpoint, split_lan});
        return json_reply(200, {{"regionId", id},
                                {"mode", "wireguard"},
                                {"config", config},
                                {"serverPublicKey", server_keys_.public_key},
                                {"endpoint", endpoint}});
    }
    auto [user, password] = state_.issue_socks_user(email);
    ordered_json answer = {{"regionId", id},
                           {"mode", "proxy"},
                           {"proxyTransport", mode == "socks5" ? "socks5" : "ws"},
                           {"proxyHost", state_.public_host()},
                           {"proxyPort", state_.socks_port.load()},
                           {"proxyUsername", user},
                           {"proxyPassword", password}};
    // Host and port go out in both proxy modes; the URL is added unless the mode is socks5.
    if (mode != "socks5") answer["proxyWsUrl"] = state_.ws_url();
    return json_reply(200, answer);
}

// All three numbers are checked before anything is recorded, so a refused heartbeat adds no usage.
ApiReply ApiRoutes::heartbeat(const json& body, const std::string& email) {
    std::int64_t values[3] = {};
    const char* names[3] = {"bytes_up", "bytes_down", "online_seconds"};
    for (int i = 0; i < 3; ++i) {
        auto it = body.find(names[i]);
        // Whole numbers from 2^63 to 2^64 - 1 are held as unsigned and turn negative in int64_t,
        // so they are refused as well. So is 1.0, which JSON parsing makes a float.
        if (it == body.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0)
            return validation_reply(names[i], std::string(names[i]) + " 必须是非负整数");
        values[i] = it->get<std::int64_t>();
    }
    state_.record_usage(email, values[0], values[1], values[2]);
    return json_reply(200, {{"success", true}});
}

ApiReply ApiRoutes::release_check() const { return json_reply(200, release_); }

// The image path is the one handle() answers with banner_gif_. It is sent even when the banner is
// disabled.
ApiReply ApiRoutes::ad_banner() const {
    const auto& o = state_.options();
    return json_reply(200, {{"enabled", o.banner_enabled},
                            {"linkUrl", o.banner_link_url},
                            {"imageUrl", "/api/content/banner/image"}});
}

}  // namespace dev_service
