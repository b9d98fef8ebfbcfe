#include "client/tunnel/beast_connection.h"
#include "client/tunnel/hub.h"

namespace client::proxy::detail {

void release_thread_tls() noexcept {}

std::shared_ptr<WsConnection> make_wss_connection(net::io_context&, WsTarget, double,
                                                  const WsOptions&) {
    throw ProxyError("此版本不支持 wss 隧道");
}

}  // namespace client::proxy::detail
