/*
 * Fetches a release answer, decides whether it announces an update, asks the user and opens the
 * download page. Data runs one way, from body text to parsed JSON to message to URL, and each
 * stage can end the check. A false result covers no answer, broken syntax, no update and a
 * declined prompt, while an answer refused for another reason is thrown as std::runtime_error, so
 * callers must expect both.
 */
#include "client/update/update_check.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "client/json_text.h"
#include "client/log/log.h"

namespace client {
namespace {

using nlohmann::json;

// The service's flags and texts follow loose truthiness: false, null, 0 and "" all mean "no".
bool truthy(const json& value) {
    // Strings count by length alone, so "0" and "false" are true here. Empty arrays and objects
    // are false.
    switch (value.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

// Values that are not strings become their JSON text: the number 12 gives "12".
std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The answer's text at `key`, or `fallback` when absent or empty.
std::string field(const json& answer, const char* key, const std::string& fallback) {
    const auto it = answer.find(key);
    if (it == answer.end() || !truthy(*it)) return fallback;
    return text_of(*it);
}

std::string trim(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    // Text of only whitespace ends here; substr would throw with npos as its start.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

bool is_web_url(const std::string& url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos || url.size() == colon + 3) return false;
    std::string scheme = url.substr(0, colon);
    // The cast matters because tolower is undefined for negative char values.
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return scheme == "http" || scheme == "https";
}

bool check_for_update(const UpdatePrompt& prompt, const UpdateCheckOptions& options) {
    const std::optional<std::string> body = fetch_release_check(options);
    log::info(body ? "update check answered" : "update check: no answer");
    if (!body) return false;
    JsonFault fault = JsonFault::none;
    const json answer = parse_outside_json<json>(*body, &fault);
    if (fault == JsonFault::syntax) return false;
    if (fault != JsonFault::none)
        throw std::runtime_error("release check answer refused: " + json_fault_text(fault));
    if (!answer.is_object()) throw std::runtime_error("release check answer is not an object");

    const auto has_update = answer.find("hasUpdate");
    if (has_update == answer.end() || !truthy(*has_update)) return false;
    log::info("update check: version " + field(answer, "latestVersion", "?") + " available");

    const std::string latest = field(answer, "latestVersion", "");
    // Trimmed only after the default was considered: notes of only spaces stay empty.
    const std::string notes = trim(field(answer, "changelog", "建议更新到最新版本"));
    const std::string message = "发现新版本 " + latest + "\n\n" + notes + "\n\n是否前往下载更新？";
    // Without an ask callback the check ends as if the user had declined.
    if (!prompt.ask || !prompt.ask("发现新版本", message)) return false;

    const auto url_field = answer.find("downloadUrl");
    // An absent or null URL becomes empty; other non-string values turn into text that is_web_url
    // then rejects.
    const std::string url =
        url_field == answer.end() || url_field->is_null() ? "" : trim(text_of(*url_field));
    if (!url.empty() && is_web_url(url) && prompt.open_url) prompt.open_url(url);
    // True means the user agreed, even when no page was opened.
    return true;
}

}  // namespace client
