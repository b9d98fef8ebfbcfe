#pragma once

#include <string>

#include "client/proxy/ports.h"

namespace client::proxy {

// A host and port given as one "host:port" build setting.
struct ProbeTarget {
    std::string host;
    int port = 80;
};

// "host:port", "host" (port 80) or "[v6]:port"; throws ProxyError on anything else.
ProbeTarget parse_probe_target(const std::string& text);

// Time-outs in seconds.
struct LocalProbeOptions {
    int socks_port = LOCAL_SOCKS_PORT;
    ProbeTarget target;  // the web host serving /connecttest.txt
    double connect_timeout = 5.0;
    double io_timeout = 20.0;
};

// End-to-end check through our own SOCKS5 listener: greet it, CONNECT to the target by name,
// fetch /connecttest.txt and look for a plausible answer. Throws ProxyError with the text the
// user sees.
void probe_local_socks(const LocalProbeOptions& options);

}  // namespace client::proxy
