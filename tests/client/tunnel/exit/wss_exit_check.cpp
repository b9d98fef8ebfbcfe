// A wss tunnel left open while main returns: the process must end with status 0 and, built
// with AddressSanitizer, without a report. The hub thread still holds OpenSSL state then, and
// OpenSSL's own clean-up at exit must not run under it.
#include <cstdio>
#include <memory>
#include <string>

#include "client/tunnel/per_connection.h"
#include "script_server.h"

int main() {
    try {
        const auto cert = ws_test::make_test_cert("IP:127.0.0.1");
        // Reachable until the end: the server's threads run on while the process exits.
        static auto* server =
            new ws_test::ScriptServer(ws_test::echo_after(R"({"op": "ok"})"), cert);
        client::proxy::WsOptions options;
        options.extra_ca_pem = cert.cert_pem;
        static std::unique_ptr<client::proxy::StreamSocket> tunnel =
            client::proxy::open_ws_tunnel(server->url(), "t", "h", 1, 5.0, options);
        tunnel->sendall("over tls");
        char buf[16];
        if (tunnel->recv(buf, sizeof buf) == 0) return 1;
        std::puts("wss tunnel open; returning from main");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wss_exit_check: %s\n", e.what());
        return 1;
    }
}
