// How long ProxyManager.connect takes on each transport against the in-process stand-in, on
// loopback, next to the least any connect must do: one direct GET /connecttest.txt.
// Each figure is the median of the rounds; a connect is followed by its disconnect, which is
// timed on its own.
//
// Usage: bench_proxy_connect [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/connect/proxy_manager.h"
#include "client/platform/internet_settings.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/tcp_socket.h"
#include "client/proxy/test_hooks.h"
#include "dev_service.h"

namespace {

using namespace client::proxy;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it returns the
// upper of the two middle values: for 20 rounds, index 10, the 11th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void direct_get(int port) {
    auto sock = TcpSocket::connect("127.0.0.1", port, 5.0);
    sock->settimeout(5.0);
    sock->sendall("GET /connecttest.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    char buf[4096];
    // The first bytes of the answer are enough; the rest is not waited for, so this times a
    // connect, a request and the start of a reply.
    if (sock->recv(buf, sizeof buf) == 0) throw ProxyError("no answer");
    sock->close();
}

struct Figures {
    double connect_ms = 0;
    double disconnect_ms = 0;
};

// One manager serves all the rounds, each connect starting from the state the previous disconnect
// left. The caller's go picks the transport, so the timing is the same code for each of them.
Figures time_manager(int rounds, const std::string& web,
                     const std::function<client::ConnectionResult(ProxyManager&)>& go) {
    // Declared before the manager that is given it, so it is destroyed after the manager.
    client::platform::MemoryInternetSettings settings;
    ProxyManagerOptions options;
    options.connectivity_probe = web;
    options.local.socks_port = 0;
    options.local.http_port = 0;
    options.local.accept_poll = 0.05;
    ProxyManager manager(settings, options);
    std::vector<double> up, down;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        const auto r = go(manager);
        up.push_back(ms_since(t));
        if (!r.success) {
            std::fprintf(stderr, "connect failed: %s\n", r.error.c_str());
            // One failed connect ends the whole benchmark, so the medians are built from
            // successful rounds only.
            std::exit(1);
        }
        t = Clock::now();
        manager.disconnect();
        down.push_back(ms_since(t));
    }
    return {median(up), median(down)};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    // The loop stops one short of argc so that --rounds has a value to read. Zero, a negative
    // number or text that is not a number becomes 1, which keeps the sample lists from being
    // empty.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));

    try {
        dev_service::Options o;
        o.api_port = 0;
        dev_service::Service service(o);
        service.start();
        service.add_socks_user("bench", "bench-pass");
        const std::string token = service.add_tunnel_token();
        // The same address is the target of the direct GET and of both probes, so the ratios
        // compare work against one server.
        const std::string web = "127.0.0.1:" + std::to_string(service.api_port());
        test_hooks::set_upstream_probe(web);

        std::vector<double> direct;
        for (int i = 0; i < rounds; ++i) {
            const auto t = Clock::now();
            direct_get(service.api_port());
            direct.push_back(ms_since(t));
        }
        const double direct_ms = median(direct);

        // The WebSocket path leaves host, port and login empty and passes a URL and token; the
        // SOCKS5 path does the reverse.
        const auto ws = [&](ProxyManager& m) {
            return m.connect("", 0, "", "", service.ws_url(), token);
        };
        const auto socks = [&](ProxyManager& m) {
            return m.connect("127.0.0.1", service.socks_port(), "bench", "bench-pass");
        };
        const Figures session = time_manager(rounds, web, ws);
        // The second WebSocket run makes the same connect call as the first. Only the service's
        // refusal of sessions differs, so its time includes whatever the client spends on being
        // refused.
        dev_service::Faults refuse;
        refuse.refuse_session = true;
        service.set_faults(refuse);
        const Figures per_connection = time_manager(rounds, web, ws);
        // Puts the default faults back before the SOCKS5 rounds.
        service.set_faults({});
        const Figures socks5 = time_manager(rounds, web, socks);

        std::printf("direct GET                 %8.2f ms\n", direct_ms);
        std::printf("connect, session           %8.2f ms  (disconnect %.2f ms)\n",
                    session.connect_ms, session.disconnect_ms);
        std::printf("connect, per-connection    %8.2f ms  (disconnect %.2f ms)\n",
                    per_connection.connect_ms, per_connection.disconnect_ms);
        std::printf("connect, SOCKS5            %8.2f ms  (disconnect %.2f ms)\n",
                    socks5.connect_ms, socks5.disconnect_ms);
        // Keeps the divisor above zero. With 2 ms for the direct GET, a connect of 5 ms gives a
        // ratio of 2.5.
        const double ref = std::max(direct_ms, 0.001);
        std::printf(
            "RESULT proxy_connect direct_ms=%.2f session_ms=%.2f per_connection_ms=%.2f "
            "socks5_ms=%.2f session_ratio=%.1f per_connection_ratio=%.1f socks5_ratio=%.1f "
            "disconnect_ms=%.2f\n",
            direct_ms, session.connect_ms, per_connection.connect_ms, socks5.connect_ms,
            session.connect_ms / ref, per_connection.connect_ms / ref, socks5.connect_ms / ref,
            std::max({session.disconnect_ms, per_connection.disconnect_ms, socks5.disconnect_ms}));
        service.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_proxy_connect: %s\n", e.what());
        return 1;
    }
    return 0;
}
