#include "client/api/request.h"

#include <mutex>

#include "client/api/api_error.h"
#include "client/api/http_transfer.h"
#include "client/api/session_store.h"
#include "client/api/testing.h"
#include "client/api/text_util.h"
#include "client/json_text.h"
#include "client/log/log.h"

namespace client::api {
namespace {

constexpr const char* REQUEST_FAILED = "请求失败";
// HttpResult::Outcome in order, for the log.
constexpr const char* OUTCOME_NAMES[] = {"answered", "timed out", "could not connect", "failed",
                                         "too large"};

std::mutex base_mutex;
std::string base_override;
std::optional<double> timeout_override;

[[noreturn]] void throw_bad_answer(long status, const std::string& body) {
    std::string snippet = trim_space(utf8_prefix(body, 120));
    if (snippet.empty()) snippet = "空响应";
    log::warn("answer refused (HTTP " + std::to_string(status) + "): " + snippet);
    throw ApiError("服务器响应异常（HTTP " + std::to_string(status) +
                   "），请确认 Nginx/API 已配置：" + snippet);
}

[[noreturn]] void throw_refused_answer(long status, JsonFault fault) {
    log::warn("answer refused (HTTP " + std::to_string(status) + "): " + json_fault_text(fault));
    throw ApiError("服务器响应异常（HTTP " + std::to_string(status) + "）：" +
                   json_fault_text(fault));
}

// Accepts several shapes of "detail": a text is shown as it is, [{"msg": "bad"}] gives "bad", and
// an object gives its "message" and travels along in the error. A missing or null detail gives the
// general text.
[[noreturn]] void throw_error_answer(int status, const nlohmann::ordered_json& answer) {
    nlohmann::ordered_json detail;
    if (answer.is_object()) {
        auto it = answer.find("detail");
        if (it != answer.end()) detail = *it;
    }
    if (detail.is_null()) throw ApiError(REQUEST_FAILED, status);
    if (detail.is_array()) {
        // Validation errors arrive as a list; the first one speaks for all.
        if (detail.empty() || !detail.front().is_object()) throw ApiError(REQUEST_FAILED, status);
        const auto& first = detail.front();
        auto msg = first.find("msg");
        if (msg == first.end()) throw ApiError(REQUEST_FAILED, status);
        detail = *msg;
        if (detail.is_null()) throw ApiError(REQUEST_FAILED, status);
    }
    if (detail.is_object()) {
        auto message = detail.find("message");
        const std::string text =
            message == detail.end() || message->is_null() ? REQUEST_FAILED : value_text(*message);
        throw ApiError(text, status, detail);
    }
    throw ApiError(value_text(detail), status);
}

// An empty body counts as {}, so an empty 200 succeeds and an empty 500 reports the general
// failure text. Syntax is judged before status: an HTML page sent with a 502 is reported as a bad
// answer with a snippet.
nlohmann::ordered_json decode(long status, const std::string& body) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    if (!body.empty()) {
        JsonFault fault = JsonFault::none;
        answer = parse_outside_json<nlohmann::ordered_json>(body, &fault);
        if (fault == JsonFault::syntax) throw_bad_answer(status, body);
        if (fault != JsonFault::none) throw_refused_answer(status, fault);
    }
    if (status >= 400 && status <= 599) throw_error_answer(static_cast<int>(status), answer);
    // Every operation reads fields of an object; anything else would only fail later, unclearly.
    if (!answer.is_object()) throw_bad_answer(status, body);
    return answer;
}

}  // namespace

std::string api_base() {
    // std::mutex is not recursive, so calling this with base_mutex held would deadlock.
    std::lock_guard lock(base_mutex);
    return base_override.empty() ? std::string(API_BASE) : base_override;
}

void testing::set_api_base(const std::string& base) {
    std::lock_guard lock(base_mutex);
    base_override = base;
}

void testing::set_timeout_override(std::optional<double> seconds) {
    std::lock_guard lock(base_mutex);
    timeout_override = seconds;
}

std::vector<std::pair<std::string, std::string>> headers() {
    std::vector<std::pair<std::string, std::string>> list{{"Content-Type", "application/json"}};
    if (auto token = load_token(); token && !token->empty()) {
        list.emplace_back("Authorization", "Bearer " + *token);
    }
    return list;
}

nlohmann::ordered_json request(std::string_view method, std::string_view path,
                               const RequestOptions& options) {
    const std::string base = api_base();
    HttpRequest http;
    http.method = std::string(method);
    http.url = with_query(base + std::string(path), options.query);
    if (options.json) http.body = to_json_text(*options.json);
    http.timeout_seconds = options.timeout;
    http.max_body_bytes = MAX_ANSWER_BYTES;
    {
        std::lock_guard lock(base_mutex);
        if (timeout_override) http.timeout_seconds = *timeout_override;
    }

    HttpResult result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        http.headers = headers();
        result = perform_http(http);
        if (result.outcome != HttpResult::Outcome::answered || result.status >= 400)
            log::warn(http.method + " " + std::string(path) + ": " +
                      OUTCOME_NAMES[static_cast<int>(result.outcome)] + ", HTTP " +
                      std::to_string(result.status) + ", " + result.error + " " +
                      utf8_prefix(result.body, 300));
        if (result.outcome == HttpResult::Outcome::answered)
            return decode(result.status, result.body);
        if (result.outcome == HttpResult::Outcome::too_large) {
            throw ApiError("服务器响应过大（超过 " + std::to_string(MAX_ANSWER_BYTES >> 20) +
                           " MiB）");
        }
        if (result.outcome == HttpResult::Outcome::failed) {
            throw ApiError("网络请求失败：" + result.error);
        }
    }
    // Only the second attempt's failure decides the text.
    if (result.outcome == HttpResult::Outcome::timed_out) {
        throw ApiError("连接服务器超时，请检查网络或稍后重试（" + base + "）");
    }
    throw ApiError("无法连接服务器，请确认 API 已启动（" + base + "）");
}

}  // namespace client::api
