// Placeholder until the WebSocket tunnel lands: every use fails cleanly.
#include "client/proxy/proxy_error.h"
#include "client/proxy/ws_session.h"
#include "client/proxy/ws_tunnel.h"

namespace client::proxy {

namespace {
// Shared by the one-connection tunnel and the session, so both fail with the same text.
const char* const UNAVAILABLE = "WebSocket 隧道不可用";
}

std::unique_ptr<StreamSocket> open_ws_tunnel(const std::string&, const std::string&,
                                             const std::string&, int, double) {
    throw ProxyError(UNAVAILABLE);
}

// Empty, yet defined before the constructor and destructor, because make_unique and unique_ptr's
// deleter need a complete type.
struct WsSession::Impl {};

WsSession::WsSession(std::string, std::string) : impl_(std::make_unique<Impl>()) {}
WsSession::~WsSession() = default;
void WsSession::start(double) { throw ProxyError(UNAVAILABLE); }
// start() throws before anything is set up, so there is nothing to undo.
void WsSession::stop() noexcept {}
std::unique_ptr<StreamSocket> WsSession::open_stream(const std::string&, int, double) {
    throw ProxyError(UNAVAILABLE);
}

}  // namespace client::proxy
