/*
 * Sends one blocking GET for the release check through libcurl and hands back the body.
 * fetch_release_check builds the address, gives both callbacks the same stack-held Transfer and
 * runs the request. While it runs, on_body collects the answer and on_progress watches for
 * silence. Either one can abort the transfer, which curl reports as an error and the caller sees
 * as no answer.
 */
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "client/update/update_check.h"
#include "client/version.h"

namespace client {
namespace {

struct Transfer {
    CURL* handle = nullptr;
    bool connected = false;
    std::string body;
    std::chrono::milliseconds timeout;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    // Starts at -1 so that the first call after connecting counts as a change even with 0 bytes
    // moved.
    curl_off_t last_bytes = -1;
    bool stalled = false;
};

// Returning less than was offered makes curl abort with a write error. The subtraction cannot
// wrap, because the body is never let past the limit: with 4194000 of 4194304 bytes held, a chunk
// of 304 is still taken and one of 305 is refused.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // A release answer is a few hundred bytes; a huge one is cut off as a failed check.
    if (size * count > MAX_RELEASE_ANSWER_BYTES - transfer->body.size()) return 0;
    transfer->body.append(data, size * count);
    return size * count;
}

// CURLOPT_LOW_SPEED_TIME averages over seconds once data has flowed; the time-out here is for
// each wait for data, so it is measured from the last byte that arrived.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (!transfer->connected) {
        // Until the connection stands, the connect time-out is the one that counts.
        curl_off_t connect_time = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_CONNECT_TIME_T, &connect_time);
        // The connect time stays 0 until a connection stands, so silence is not counted before
        // then.
        if (connect_time <= 0) return 0;
        transfer->connected = true;
        transfer->last_activity = now;
    }
    if (dlnow + ulnow != transfer->last_bytes) {
        transfer->last_bytes = dlnow + ulnow;
        transfer->last_activity = now;
        return 0;
    }
    // With 3000 ms and the last byte at second 10, a call from second 13 on aborts. Any change in
    // the byte count restarts the wait, so a slow but steady answer is not cut off.
    if (now - transfer->last_activity >= transfer->timeout) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

std::string query_value(CURL* curl, const char* text) {
    std::unique_ptr<char, decltype(&curl_free)> escaped(curl_easy_escape(curl, text, 0), curl_free);
    return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace

std::optional<std::string> fetch_release_check(const UpdateCheckOptions& options) {
    static std::once_flag init;
    // The global set-up must be finished before any handle is made; concurrent first callers wait
    // here for it.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::nullopt;
    CURL* h = curl.get();

    const std::string url = options.api_base +
                            "/release/check?platform=" + query_value(h, "windows") +
                            "&version=" + query_value(h, APP_VERSION);
    Transfer transfer;
    transfer.handle = h;
    transfer.timeout = options.timeout;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Direct: neither the environment's nor the system's proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have their own list, so an answer cannot lead the request on to a scheme such as
    // file.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Without this curl never calls on_progress and a stalled answer would not be noticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status still counts as a successful transfer for curl, so it is checked
    // separately.
    if (status >= 400) return std::nullopt;
    return std::move(transfer.body);
}

}  // namespace client
