#include "client/tunnel/per_connection.h"

#include "client/proxy/proxy_error.h"
#include "client/proxy/proxy_texts.h"
#include "client/tunnel/bridge.h"
#include "client/tunnel/hub.h"
#include "client/tunnel/url.h"

namespace client::proxy {

// While this is unset, plain is tried first.
std::atomic<WsEncoding> WS_USE_B64{WsEncoding::unset};

namespace {

// Both encodings in turn. Returns the endpoint, or null when the ping was answered.
std::unique_ptr<StreamSocket> open_attempts(const std::string& ws_url, const std::string& token,
                                            const std::string& host, int port, double timeout,
                                            bool ping_only, const WsOptions& options) {
    const WsUrl url = parse_ws_url(ws_url);
    // Starts the loop before any attempt, so that a start failure is thrown at once rather than
    // counted against an encoding.
    AsyncLoopHub::loop();
    const std::string connect_url = ws_connect_url(ws_url, token);
    const bool b64_first = WS_USE_B64.load() == WsEncoding::b64;
    std::optional<ProxyError> last;
    for (const bool use_b64 : {b64_first, !b64_first}) {
        // Each attempt gets a fresh state, so a cancelled bridge that finishes late cannot disturb
        // the next one.
        auto state = std::make_shared<TunnelState>(options.write_high_water);
        auto bridge = submit_ws_bridge(
            BridgeRequest{connect_url, host, port, timeout, ping_only, use_b64, options}, state);
        const WsEncoding encoding = use_b64 ? WsEncoding::b64 : WsEncoding::plain;
        // Waits longer than the bridge's own time-out, which gives the bridge the chance to report
        // its more precise error first.
        if (!state->ready.wait_for(timeout + options.ready_grace)) {
            state->shut();
            cancel_ws_bridge(bridge);
            last = ProxyError("WebSocket 隧道建立超时");
            continue;
        }
        if (auto error = state->first_error()) {
            state->shut();
            cancel_ws_bridge(bridge);
            last = std::move(error);
            continue;
        }
        if (ping_only) {
            state->shut();
            cancel_ws_bridge(bridge);
            // A ping replaces the remembered encoding, whereas a tunnel below fills it in only
            // while it is unset.
            WS_USE_B64 = encoding;
            return nullptr;
        }
        auto unset = WsEncoding::unset;
        WS_USE_B64.compare_exchange_strong(unset, encoding);
        return std::make_unique<WsStreamSocket>(std::move(state), options.read_wait);
    }
    // last is always set here, since each pass either returns or stores an error before
    // continuing. A time-out is reported with the proxy's host and port, not the destination's.
    if (is_timeout(*last)) throw format_proxy_error(url.host, url.port, *last);
    throw ProxyError(last->what());
}

}  // namespace

std::unique_ptr<StreamSocket> open_ws_tunnel(const std::string& ws_url, const std::string& token,
                                             const std::string& host, int port, double timeout,
                                             const WsOptions& options) {
    return open_attempts(ws_url, token, host, port, timeout, false, options);
}

void probe_ws_upstream(const std::string& ws_url, const std::string& token, double timeout,
                       const WsOptions& options) {
    // A bad URL and a hub that does not start are reported as they are.
    const WsUrl url = parse_ws_url(ws_url);
    AsyncLoopHub::loop();
    std::optional<ProxyError> last;
    // Each round tries both encodings, so a failing probe makes up to four connections. Only the
    // last error is kept.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            open_attempts(ws_url, token, "", 0, timeout, true, options);
            return;
        } catch (const ProxyError& e) {
            last = e;
        } catch (const std::exception& e) {
            last = ProxyError(e.what());
        }
    }
    throw format_proxy_error(url.host, url.port, *last);
}

WsStreamSocket::WsStreamSocket(std::shared_ptr<TunnelState> state, std::optional<double> timeout)
    : state_(std::move(state)), timeout_(timeout) {}

WsStreamSocket::~WsStreamSocket() { close(); }

// The time-out is passed afresh for each piece, not for the call as a whole. When a later piece
// throws, the earlier ones are already queued.
void WsStreamSocket::sendall(std::string_view data) {
    if (closed_) throw ProxyError(TUNNEL_ENDED_TEXT);
    // Pieces of at most WS_IO_SIZE keep every message within what the peer accepts.
    while (!data.empty()) {
        const std::string_view piece = data.substr(0, WS_IO_SIZE);
        WsItem item;
        // The item holds its own copy, because data belongs to the caller and may be gone before
        // the hub writes it.
        item.bytes.assign(piece.data(), piece.size());
        if (!state_->outbound.push(std::move(item), timeout_.get()))
            throw ProxyError(TUNNEL_ENDED_TEXT);
        data.remove_prefix(piece.size());
    }
}

std::size_t WsStreamSocket::recv(char* buf, std::size_t max) {
    // closed_ is not consulted: once close() has run, the aborted inbound queue decides the
    // outcome.
    return reader_.recv(state_->inbound, buf, max, timeout_.get());
}

bool WsStreamSocket::forward_to(StreamSocket& to, Meter& meter) {
    reader_.forward(state_->inbound, to, timeout_.get(), meter);
    return true;
}

bool WsStreamSocket::fill_from(StreamSocket& from, Meter& meter) {
    if (closed_) throw ProxyError(TUNNEL_ENDED_TEXT);
    fill_items(
        from, WsItem{}, state_->outbound, [] { return true; }, meter, timeout_.get());
    return true;
}

void WsStreamSocket::shutdown_write() noexcept {
    if (!state_->end || closed_ || write_ended_.exchange(true)) return;
    try {
        WsItem end;
        end.kind = WsItem::Kind::half_close;
        state_->outbound.push(std::move(end));
    } catch (...) {
        // Out of memory: the tunnel then ends at close.
    }
}

bool WsStreamSocket::half_close_reaches_peer() const noexcept { return state_->end; }

void WsStreamSocket::close() noexcept {
    // The exchange lets one caller through, so an explicit close followed by the destructor, or
    // two threads closing together, queues a single end.
    if (closed_.exchange(true)) return;
    state_->closer = true;
    state_->inbound.abort();
    try {
        // The end travels through the same queue as the pieces from sendall, instead of cancelling
        // the bridge as a failed set-up does.
        WsItem end;
        end.kind = WsItem::Kind::end;
        state_->outbound.push(std::move(end));
    } catch (...) {
        // Out of memory: the tunnel then ends with the WebSocket's own time-outs.
    }
}

}  // namespace client::proxy
