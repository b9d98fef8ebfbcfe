#include "client/proxy/local_proxy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/proxy/http_handler.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/relay.h"
#include "client/proxy/socket_os.h"
#include "client/proxy/socks5_client.h"
#include "client/proxy/socks_handler.h"
#include "client/proxy/tcp_socket.h"
#include "client/proxy/test_hooks.h"
#include "client/proxy/traffic.h"
#include "client/tunnel/per_connection.h"
#include "client/tunnel/session.h"

namespace client::proxy {

namespace {

using Handler = void (*)(std::unique_ptr<StreamSocket>, const Dialer&, const ConnectionLimits&,
                         Traffic*) noexcept;

// How many of the next handler thread starts are made to fail; set through test_hooks and counted
// down in start_handler_thread.
std::atomic<int> failing_thread_starts{0};

// Text of nothing but white space counts as unset, so a blank URL or token does not lead dial into
// the tunnel branch; " abc " becomes "abc".
std::optional<std::string> trimmed_or_unset(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const char* ws = " \t\r\n\f\v";
    auto b = text->find_first_not_of(ws);
    if (b == std::string::npos) return std::nullopt;
    return text->substr(b, text->find_last_not_of(ws) - b + 1);
}

// Cuts to whole milliseconds: 0.25 gives 250 and 0.0004 gives 0.
std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

namespace test_hooks {
void fail_handler_threads(int count) { failing_thread_starts = count; }
}  // namespace test_hooks

// Shared by the proxy object, its listener threads and every handler thread.
struct LocalProxyState {
    // Fixed before any thread starts.
    std::string upstream_host;
    int upstream_port = 0;
    std::string username, password;
    std::optional<std::string> ws_url, ws_token;
    std::shared_ptr<WsSession> ws_session;
    SessionSource session_source;
    LocalProxyOptions options;
    // Shared with the manager, which reads it after this proxy has gone.
    const std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();

    // Set by stop and not cleared again; the listeners test it between accepts.
    std::atomic<bool> stopping{false};
    std::vector<std::future<void>> threads;  // one per listener, ready when it has ended

    // Guarded by mutex: written by the listener threads, read by start/stop/error.
    mutable std::mutex mutex;
    std::condition_variable reported_cv;
    // Listeners that have either bound or failed. start waits for 2, so each listener has to
    // report once in both cases.
    int reported = 0;
    // Kept here so that stop can close a listener from another thread while its loop is still
    // running.
    std::vector<std::shared_ptr<TcpListener>> servers;
    std::optional<std::string> error;
    // 0 until the listener is bound; socks_port and http_port give the configured port until then.
    int bound_socks = 0, bound_http = 0;

    ConnectionLimits limits() const {
        return {.handshake = options.client_timeout,
                .idle = options.idle_timeout,
                .after_end = options.after_end_timeout,
                .drain = options.refusal_drain};
    }

    // A session source is asked again for each new stream, so connections follow the session it
    // gives at that moment; ws_session counts only when no source is set. If the chosen one is
    // null, the call falls through to the URL and token, which must both be set, and then to
    // SOCKS5.
    std::unique_ptr<StreamSocket> dial(const std::string& host, int port) const {
        const auto session = session_source ? session_source() : ws_session;
        if (session) return session->open_stream(host, port, options.stream_timeout);
        if (ws_url && ws_token)
            return open_ws_tunnel(*ws_url, *ws_token, host, port, options.upstream_timeout);
        return socks5_connect(upstream_host, upstream_port, username, password, host, port,
                              options.upstream_timeout);
    }

    void report(std::optional<std::string> failure) {
        {
            std::lock_guard lock(mutex);
            // A success passes nullopt and must not clear the failure the other listener may have
            // left here.
            if (failure) error = std::move(failure);
            ++reported;
        }
        reported_cv.notify_all();
    }
};

namespace {

void start_handler_thread(std::function<void()> body) {
    // compare_exchange_weak reloads n when another thread changed the count first, so a count of 2
    // fails exactly two starts however many threads compete, and the count does not drop below 0.
    for (int n = failing_thread_starts.load(); n > 0;) {
        if (failing_thread_starts.compare_exchange_weak(n, n - 1))
            throw ProxyError("Resource temporarily unavailable");
    }
    os::start_thread(std::move(body));
}

void serve_client(const std::shared_ptr<LocalProxyState>& st, Handler handler,
                  std::unique_ptr<TcpSocket> client) noexcept {
    std::shared_ptr<std::unique_ptr<StreamSocket>> holder;
    try {
        // std::function needs a copyable body; the socket travels in a shared holder.
        holder = std::make_shared<std::unique_ptr<StreamSocket>>(std::move(client));
        start_handler_thread([st, handler, holder] {
            Dialer dial = [st](const std::string& host, int port) { return st->dial(host, port); };
            // The captured st keeps the state, and with it the raw traffic pointer, alive until
            // the handler returns.
            handler(std::move(*holder), dial, st->limits(), st->traffic.get());
        });
        return;
    } catch (...) {
        // No thread to be had (or no memory): the thread never ran, so the socket is still
        // here, in the holder or in client.
    }
    if (!holder) return;  // the client closes as it goes
    // Refused right here, briefly, with the answer its protocol has for a failure; the
    // listener then goes on accepting.
    const double wait = st->options.busy_refusal;
    try {
        const Dialer busy = [](const std::string&, int) -> std::unique_ptr<StreamSocket> {
            throw ProxyError("本地代理繁忙");
        };
        // This runs on the listener's own thread, so every limit is set to busy_refusal to bound
        // how long accepting is held up. The busy dialer's ProxyError takes the handler down its
        // normal failure path, which for HTTP is the 502 reply. The null traffic keeps refusals
        // out of the counts.
        handler(std::move(*holder), busy,
                ConnectionLimits{.handshake = wait, .idle = wait, .after_end = wait, .drain = wait},
                nullptr);
    } catch (...) {
        // Only the dialer's allocation can fail here; the holder closes the client.
    }
}

// Body of one listener thread. bound selects the state member that receives the listener's port,
// so the same loop serves both protocols.
void listen_loop(std::shared_ptr<LocalProxyState> st, int port, Handler handler,
                 int LocalProxyState::*bound) {
    std::shared_ptr<TcpListener> server;
    try {
        server = std::make_shared<TcpListener>("127.0.0.1", port, st->options.backlog);
        {
            // Stored before report, so that the port is in place once start has seen both reports.
            // If stop copied the list just before this push, its stopping flag is already set and
            // the loop below does not begin.
            std::lock_guard lock(st->mutex);
            st->servers.push_back(server);
            (*st).*bound = server->port();
        }
        st->report(std::nullopt);
    } catch (const std::exception& e) {
        st->report(e.what());
        return;
    }
    while (!st->stopping) {
        std::unique_ptr<TcpSocket> client;
        try {
            client = server->accept(st->options.accept_poll);
        } catch (const ProxyError&) {
            // Closed by stop, or a passing shortage (descriptors): test the flag again, without
            // spinning on a listener that keeps failing.
            if (!st->stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // No client is not a failure here; the loop goes back to test stopping.
        if (!client) continue;
        tune_socket(*client);
        serve_client(st, handler, std::move(client));
    }
    server->close();
}

}  // namespace

LocalProxy::LocalProxy(std::string upstream_host, int upstream_port, std::string username,
                       std::string password, std::optional<std::string> ws_url,
                       std::optional<std::string> ws_token, std::shared_ptr<WsSession> ws_session,
                       LocalProxyOptions options)
    : state_(std::make_shared<LocalProxyState>()) {
    state_->upstream_host = std::move(upstream_host);
    state_->upstream_port = upstream_port;
    state_->username = std::move(username);
    state_->password = std::move(password);
    state_->ws_url = trimmed_or_unset(ws_url);
    state_->ws_token = trimmed_or_unset(ws_token);
    state_->ws_session = std::move(ws_session);
    state_->options = options;
}

LocalProxy::~LocalProxy() { stop(); }

// To be called before start: the handler threads read session_source without a lock.
void LocalProxy::follow_sessions(SessionSource source) {
    state_->session_source = std::move(source);
}

void LocalProxy::start() {
    const std::pair<int, Handler> listeners[] = {
        {state_->options.socks_port, &handle_socks_client},
        {state_->options.http_port, &handle_http_client},
    };
    int LocalProxyState::*bound[] = {&LocalProxyState::bound_socks, &LocalProxyState::bound_http};
    for (int i = 0; i < 2; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        state_->threads.push_back(done->get_future());
        try {
            auto st = state_;
            auto [port, handler] = listeners[i];
            auto member = bound[i];
            os::start_thread([st, port, handler, member, done] {
                try {
                    listen_loop(st, port, handler, member);
                } catch (...) {
                    // listen_loop reports its own failures; nothing may leave a thread.
                }
                done->set_value();
            });
        } catch (const std::exception& e) {
            // A thread that could not be started will not report for itself, so this stands for
            // its report and start need not wait out start_wait.
            state_->report(e.what());
            // Makes the future ready for a listener that never ran; otherwise stop would wait the
            // full join_limit for it.
            done->set_value();
        }
    }
    // Failed listeners count as reported too, so this throws only when a report is still lacking
    // after start_wait. Listeners already running then go on until stop.
    std::unique_lock lock(state_->mutex);
    if (!state_->reported_cv.wait_for(lock, to_ms(state_->options.start_wait),
                                      [&] { return state_->reported >= 2; }))
        throw ProxyError("本地代理启动超时");
}

void LocalProxy::stop() noexcept {
    state_->stopping = true;
    std::vector<std::shared_ptr<TcpListener>> servers;
    {
        std::lock_guard lock(state_->mutex);
        servers = state_->servers;
    }
    for (auto& server : servers) server->close();
    reset_relays(state_->traffic.get());
    for (auto& thread : state_->threads)
        if (thread.valid()) thread.wait_for(to_ms(state_->options.join_limit));
}

std::shared_ptr<const Traffic> LocalProxy::traffic() const { return state_->traffic; }

std::optional<std::string> LocalProxy::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

int LocalProxy::socks_port() const {
    std::lock_guard lock(state_->mutex);
    return state_->bound_socks ? state_->bound_socks : state_->options.socks_port;
}

int LocalProxy::http_port() const {
    std::lock_guard lock(state_->mutex);
    return state_->bound_http ? state_->bound_http : state_->options.http_port;
}

std::unique_ptr<StreamSocket> LocalProxy::dial(const std::string& host, int port) const {
    return state_->dial(host, port);
}

}  // namespace client::proxy
