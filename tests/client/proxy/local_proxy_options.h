#pragma once

#include "client/proxy/local_proxy.h"

namespace proxy_test {

// Local proxy options for loopback tests: free ports and short waits.
inline client::proxy::LocalProxyOptions local_proxy_options() {
    client::proxy::LocalProxyOptions o;
    o.socks_port = 0;
    o.http_port = 0;
    o.accept_poll = 0.05;
    o.client_timeout = 5.0;
    o.upstream_timeout = 5.0;
    return o;
}

}  // namespace proxy_test
