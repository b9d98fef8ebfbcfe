/*
 * Carries out one HTTP exchange with libcurl and reports how it ended. perform_http drives a multi
 * handle in a loop on the calling thread, and the callbacks, run from within curl, share one
 * Transfer where they collect the body and note the connection's state and last activity. The loop
 * uses those notes for its own idle time-out, and afterwards they decide the outcome together with
 * curl's code. Handles and buffers belong to a single call; only the library's one-time set-up is
 * shared.
 */
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "client/api/http_transfer.h"

namespace client::api {
namespace {

using Clock = std::chrono::steady_clock;

// Exchanges may start on several threads at once; call_once makes the later ones wait until the
// library is set up.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The idle clock runs only while a connection stands: connecting is bounded by curl's own
// connect time-out, and every byte that moves restarts the clock.
struct Transfer {
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
    // Set when curl creates a socket and cleared once that connection is ready. A redirect that
    // needs a new connection sets it again, which pauses the idle clock while connected stays
    // true.
    bool connecting = false;
    bool connected = false;
    // True from the first header or body byte on; classify uses it to tell a reset before the
    // answer from one during it.
    bool got_head_bytes = false;
    Clock::time_point last_activity{};
    curl_off_t last_ul = 0;

    void touch() { last_activity = Clock::now(); }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The body never grows past max_body, so the subtraction cannot wrap. With a limit of 10 and 7
    // bytes held, a chunk of 3 is appended and a chunk of 4 stops the transfer.
    if (t->max_body && size * count > t->max_body - t->body.size()) {
        t->too_large = true;
        return 0;  // curl ends the transfer with a write error
    }
    t->body.append(data, size * count);
    t->got_head_bytes = true;
    t->touch();
    return size * count;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->got_head_bytes = true;
    t->touch();
    return size * count;
}

int on_sockopt(void* user, curl_socket_t, curlsocktype) {
    auto* t = static_cast<Transfer*>(user);
    t->connecting = true;
    return CURL_SOCKOPT_OK;
}

// curl calls this when the connection is ready, TLS included, and just before it sends the
// request, so the handshake counts as connecting and the idle clock starts here.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connecting = false;
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // curl also calls this when nothing has moved, so only a changed upload count is activity;
    // touching the clock each time would keep the idle time-out from expiring. Received bytes are
    // noted by the header and body callbacks.
    if (ulnow != t->last_ul) {
        t->last_ul = ulnow;
        t->touch();
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpResult::Outcome classify(CURLcode code, bool got_head_bytes) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpResult::Outcome::timed_out;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        // A server that closes without sending a byte, a failed TLS handshake and a rejected
        // certificate count as no connection too.
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpResult::Outcome::could_not_connect;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            // A reset before the answer began is a failed connection; once the answer is under
            // way the same error means a broken transfer.
            return got_head_bytes ? HttpResult::Outcome::failed
                                  : HttpResult::Outcome::could_not_connect;
        default:
            return HttpResult::Outcome::failed;
    }
}

}  // namespace

HttpResult perform_http(const HttpRequest& request) {
    global_init();
    HttpResult result;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        result.error = "cannot initialise the HTTP client";
        return result;
    }
    CURL* h = easy.get();
    // curl keeps plain pointers to this, the error buffer and the header list, so they must stay
    // in place until the transfer is over.
    Transfer t;
    t.max_body = request.max_body_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // 2.5 seconds become 2500 ms. Zero or a negative value becomes 1 ms, because curl reads a
    // connect time-out of 0 as its long default.
    const auto timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(
            request.timeout_seconds > 0 ? request.timeout_seconds : 0.001));

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) {
            result.error = "out of memory";
            return result;
        }
        // Appending to a list that has entries returns the same head, so ownership is released
        // first; reset() alone would free the list just extended. After a failed append the old
        // list is still owned and gets freed.
        header_list.release();
        header_list.reset(next);
    }
    // curl would otherwise wait for "100 Continue" before sending a larger body.
    if (curl_slist* next = curl_slist_append(header_list.get(), "Expect:")) {
        header_list.release();
        header_list.reset(next);
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // No proxy at all: an empty proxy and "*" for no_proxy, so http_proxy and the like are ignored.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    // Holds for the first address and, by the next option, for redirects, so an answer cannot lead
    // curl to a local file or another protocol.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // curl calls the progress callback only when this is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A POST without a body still gets an explicit empty one; otherwise curl would try to read it
    // from standard input. The size is given so that zero bytes inside a body are sent, and curl
    // does not copy the data, so the request must outlive the transfer.
    if (request.body || request.method == "POST") {
        static const char no_body[] = "";
        const char* data = request.body ? request.body->data() : no_body;
        const std::size_t size = request.body ? request.body->size() : 0;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }

    curl_multi_add_handle(multi.get(), h);
    // Driven by hand rather than curl_easy_perform: an idle easy transfer wakes only about once a
    // second, which would stretch a short per-wait time-out.
    CURLcode code = CURLE_OK;
    bool idle_expired = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
            break;
        }
        if (running == 0) {
            int left = 0;
            // Stands only if curl finishes without reporting a result; the message for the
            // finished transfer replaces it.
            code = CURLE_GOT_NOTHING;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE) code = msg->data.result;
            }
            break;
        }
        // An upper limit for one wait; socket activity or one of curl's own timers ends it sooner.
        int wait_ms = 1000;
        if (t.connected && !t.connecting) {
            const auto idle_deadline = t.last_activity + timeout;
            const auto now = Clock::now();
            if (now >= idle_deadline) {
                idle_expired = true;
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(idle_deadline - now).count();
            // The time left was cut to whole milliseconds, so one is added to avoid waking just
            // short of the deadline: 249.6 ms left gives 249 and a wait of 250.
            wait_ms = static_cast<int>(std::min<long long>(left + 1, 1000));
        }
        mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
        if (mc != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
            break;
        }
    }
    curl_multi_remove_handle(multi.get(), h);

    // Must come before the test of code, which is still CURLE_OK after an idle expiry and would
    // pass for an answer.
    if (idle_expired) {
        result.outcome = HttpResult::Outcome::timed_out;
        result.error = "no data for " + std::to_string(timeout.count()) + " ms";
        return result;
    }
    // curl reports an error status such as 404 as CURLE_OK here, so it is answered as well; after
    // redirects the status is that of the last answer.
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        result.outcome = HttpResult::Outcome::answered;
        result.status = status;
        result.body = std::move(t.body);
        return result;
    }
    // Tested before classify, which would turn the write error caused by on_body into a plain
    // failure.
    if (t.too_large) {
        result.outcome = HttpResult::Outcome::too_large;
        result.error = "body over " + std::to_string(t.max_body) + " bytes";
        return result;
    }
    result.outcome = classify(code, t.got_head_bytes);
    // curl does not fill the buffer for every error; the general text for the code then stands in.
    result.error = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
    return result;
}

}  // namespace client::api
