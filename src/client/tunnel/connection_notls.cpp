/*
 * Supplies the wss factory for builds without TLS: calling it throws a ProxyError.
 */
#include "client/tunnel/beast_connection.h"

namespace client::proxy::detail {

std::shared_ptr<WsConnection> make_wss_connection(net::io_context&, WsTarget, double,
                                                  const WsOptions&) {
    throw ProxyError("此版本不支持 wss 隧道");
}

}  // namespace client::proxy::detail
