// WebSocket tunnels against the stand-in's tunnel endpoint, next to the direct loopback path
// measured in the same run: bulk MB/s of one stream through the session and through a
// per-connection tunnel (download and upload), the aggregate of 64 streams through the one
// session, SOCKS5 CONNECT to first byte back, CPU seconds per GB and peak RSS.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/proxy/local_proxy.h"
#include "client/proxy/tcp_socket.h"
#include "client/proxy/ws_session.h"
#include "client/proxy/ws_tunnel.h"
#include "dev_service.h"

namespace {

using namespace client::proxy;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kIo = 512 * 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

void read_exactly(StreamSocket& s, char* out, std::size_t n) {
    while (n > 0) {
        const std::size_t got = s.recv(out, n);
        if (got == 0) throw ProxyError("连接中断");
        out += got;
        n -= got;
    }
}

// The destination: a command of one letter and 8 bytes of length, then
//   'D': sends that many bytes;  'U': reads that many bytes and answers one byte;
//   'G': (no length) sends one byte at once — the first byte back after a CONNECT.
class Destination {
  public:
    Destination() : listener_("127.0.0.1", 0, 1024), block_(kIo, 'x') {
        thread_ = std::thread([this] {
            while (!stop_) {
                std::unique_ptr<TcpSocket> sock;
                try {
                    sock = listener_.accept(0.1);
                } catch (...) {
                    continue;
                }
                if (!sock) continue;
                std::thread([this, s = std::shared_ptr<TcpSocket>(std::move(sock))] {
                    try {
                        serve(*s);
                    } catch (...) {
                    }
                    s->close();
                }).detach();
            }
        });
    }
    ~Destination() {
        stop_ = true;
        listener_.close();
        thread_.join();
    }
    int port() const { return listener_.port(); }

  private:
    void serve(TcpSocket& s) {
        tune_socket(s);
        char cmd;
        read_exactly(s, &cmd, 1);
        if (cmd == 'G') {
            s.sendall("g");
            char rest;
            s.recv(&rest, 1);
            return;
        }
        std::uint64_t n;
        read_exactly(s, reinterpret_cast<char*>(&n), 8);
        if (cmd == 'D') {
            while (n > 0) {
                const std::size_t piece = std::min<std::uint64_t>(n, block_.size());
                s.sendall(std::string_view(block_).substr(0, piece));
                n -= piece;
            }
            s.shutdown_write();
            char rest;
            s.recv(&rest, 1);
        } else if (cmd == 'U') {
            std::vector<char> buf(kIo);
            while (n > 0) {
                const std::size_t got = s.recv(buf.data(), std::min<std::uint64_t>(n, buf.size()));
                if (got == 0) return;
                n -= got;
            }
            s.sendall("k");
        }
    }

    TcpListener listener_;
    std::string block_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A connection to the destination, direct or through the local SOCKS5 port.
std::unique_ptr<TcpSocket> dial(int dest_port, int socks_port) {
    if (socks_port == 0) {
        auto s = TcpSocket::connect("127.0.0.1", dest_port, 10.0);
        tune_socket(*s);
        return s;
    }
    auto s = TcpSocket::connect("127.0.0.1", socks_port, 10.0);
    tune_socket(*s);
    s->sendall(std::string("\x05\x01\x00", 3));
    char reply[10];
    read_exactly(*s, reply, 2);
    const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1,
                                 static_cast<unsigned char>(dest_port >> 8),
                                 static_cast<unsigned char>(dest_port & 0xFF)};
    s->sendall(std::string_view(reinterpret_cast<const char*>(req), sizeof req));
    read_exactly(*s, reply, 10);
    if (reply[1] != 0) throw ProxyError("SOCKS5 CONNECT refused");
    return s;
}

std::string command(char c, std::uint64_t n) {
    std::string out(1, c);
    out.append(reinterpret_cast<const char*>(&n), 8);
    return out;
}

void download(int dest_port, int socks_port, std::uint64_t bytes) {
    auto s = dial(dest_port, socks_port);
    s->sendall(command('D', bytes));
    std::vector<char> buf(kIo);
    std::uint64_t got = 0;
    while (got < bytes) {
        const std::size_t n = s->recv(buf.data(), buf.size());
        if (n == 0) throw ProxyError("download ended early");
        got += n;
    }
    s->close();
}

void upload(int dest_port, int socks_port, std::uint64_t bytes) {
    auto s = dial(dest_port, socks_port);
    s->sendall(command('U', bytes));
    const std::string block(kIo, 'u');
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t piece = std::min<std::uint64_t>(left, block.size());
        s->sendall(std::string_view(block).substr(0, piece));
        left -= piece;
    }
    char ack;
    read_exactly(*s, &ack, 1);
    s->close();
}

struct Bulk {
    double down_mb_s = 0, up_mb_s = 0, cpu_s_per_gb = 0;
};

// Best of rounds, each moving bytes in total over streams parallel connections.
Bulk measure(int dest_port, int socks_port, std::uint64_t bytes, int streams, int rounds) {
    Bulk best;
    double cpu = 0, moved = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const bool down : {true, false}) {
            const double cpu_start = cpu_seconds();
            const auto start = Clock::now();
            std::vector<std::thread> threads;
            std::atomic<int> failures{0};
            for (int i = 0; i < streams; ++i) {
                threads.emplace_back([&] {
                    try {
                        down ? download(dest_port, socks_port, bytes / streams)
                             : upload(dest_port, socks_port, bytes / streams);
                    } catch (const std::exception& e) {
                        if (failures++ == 0) std::fprintf(stderr, "transfer failed: %s\n", e.what());
                    }
                });
            }
            for (auto& t : threads) t.join();
            const double mb_s = bytes / 1048576.0 / seconds_since(start);
            cpu += cpu_seconds() - cpu_start;
            moved += bytes;
            if (failures > 0) continue;
            double& slot = down ? best.down_mb_s : best.up_mb_s;
            slot = std::max(slot, mb_s);
        }
    }
    best.cpu_s_per_gb = cpu / (moved / 1073741824.0);
    return best;
}

// SOCKS5 CONNECT sent -> first byte from the destination, in milliseconds, sorted.
std::vector<double> open_times(int dest_port, int socks_port, int opens) {
    std::vector<double> ms;
    for (int i = 0; i < opens; ++i) {
        auto s = TcpSocket::connect("127.0.0.1", socks_port, 10.0);
        tune_socket(*s);
        s->sendall(std::string("\x05\x01\x00", 3));
        char reply[10];
        read_exactly(*s, reply, 2);
        const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1,
                                     static_cast<unsigned char>(dest_port >> 8),
                                     static_cast<unsigned char>(dest_port & 0xFF), 'G'};
        const auto start = Clock::now();
        // The CONNECT and the destination's command go out together, as a browser's would.
        s->sendall(std::string_view(reinterpret_cast<const char*>(req), sizeof req));
        read_exactly(*s, reply, 10);
        char first;
        read_exactly(*s, &first, 1);
        ms.push_back(seconds_since(start) * 1000.0);
        s->close();
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t at =
        std::min(sorted.size() - 1, static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5));
    return sorted[at];
}

std::unique_ptr<LocalProxy> local_proxy(const dev_service::Service& service,
                                        const std::string& token,
                                        std::shared_ptr<WsSession> session) {
    LocalProxyOptions o;
    o.socks_port = 0;
    o.http_port = 0;
    o.accept_poll = 0.1;
    auto proxy = std::make_unique<LocalProxy>("127.0.0.1", 1, "", "", service.ws_url(), token,
                                              std::move(session), o);
    proxy->start();
    if (proxy->error()) throw ProxyError(*proxy->error());
    return proxy;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Optional: MiB per transfer (at least 512 for the figures to count).
        const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
        const std::uint64_t bytes = mib << 20;
        const int rounds = 2;

        dev_service::Options so;
        so.api_port = 0;
        dev_service::Service service(so);
        service.start();
        const std::string token = service.add_tunnel_token();
        Destination dest;

        auto session = std::make_shared<WsSession>(service.ws_url(), token);
        session->start();
        auto via_session = local_proxy(service, token, session);
        auto via_tunnel = local_proxy(service, token, nullptr);

        std::printf("bulk %llu MiB each way, best of %d rounds\n",
                    static_cast<unsigned long long>(mib), rounds);
        const Bulk direct = measure(dest.port(), 0, bytes, 1, rounds);
        std::printf("direct   down %7.0f MB/s  up %7.0f MB/s  cpu %.2f s/GB\n", direct.down_mb_s,
                    direct.up_mb_s, direct.cpu_s_per_gb);
        const Bulk one = measure(dest.port(), via_session->socks_port(), bytes, 1, rounds);
        std::printf("session  down %7.0f MB/s  up %7.0f MB/s  cpu %.2f s/GB\n", one.down_mb_s,
                    one.up_mb_s, one.cpu_s_per_gb);
        const Bulk tunnel = measure(dest.port(), via_tunnel->socks_port(), bytes, 1, rounds);
        std::printf("tunnel   down %7.0f MB/s  up %7.0f MB/s  cpu %.2f s/GB\n", tunnel.down_mb_s,
                    tunnel.up_mb_s, tunnel.cpu_s_per_gb);
        const Bulk many = measure(dest.port(), via_session->socks_port(), bytes, 64, rounds);
        std::printf("64 streams through the session: down %7.0f MB/s  up %7.0f MB/s\n",
                    many.down_mb_s, many.up_mb_s);

        const auto direct_opens = [&] {
            std::vector<double> ms;
            for (int i = 0; i < 1000; ++i) {
                const auto start = Clock::now();
                auto s = dial(dest.port(), 0);
                s->sendall("G");
                char first;
                read_exactly(*s, &first, 1);
                ms.push_back(seconds_since(start) * 1000.0);
                s->close();
            }
            std::sort(ms.begin(), ms.end());
            return ms;
        }();
        const auto opens = open_times(dest.port(), via_session->socks_port(), 1000);
        std::printf("open to first byte (1000 opens): session p50 %.3f ms p99 %.3f ms; direct "
                    "connect p50 %.3f ms\n",
                    percentile(opens, 0.5), percentile(opens, 0.99),
                    percentile(direct_opens, 0.5));

        via_session->stop();
        via_tunnel->stop();
        session->stop();

        const double one_ratio =
            std::min(one.down_mb_s / direct.down_mb_s, one.up_mb_s / direct.up_mb_s);
        const double tunnel_ratio =
            std::min(tunnel.down_mb_s / direct.down_mb_s, tunnel.up_mb_s / direct.up_mb_s);
        const double many_ratio =
            std::min(many.down_mb_s / one.down_mb_s, many.up_mb_s / one.up_mb_s);
        std::printf("peak RSS %.1f MB\n", peak_rss_mb());
        std::printf(
            "RESULT websocket one_stream_ratio=%.2f streams64_ratio=%.2f open_ms_p50=%.3f "
            "open_ms_p99=%.3f tunnel_ratio=%.2f direct_down_mb_s=%.0f direct_up_mb_s=%.0f "
            "session_down_mb_s=%.0f session_up_mb_s=%.0f tunnel_down_mb_s=%.0f "
            "tunnel_up_mb_s=%.0f streams64_down_mb_s=%.0f streams64_up_mb_s=%.0f "
            "direct_cpu_s_per_gb=%.2f session_cpu_s_per_gb=%.2f tunnel_cpu_s_per_gb=%.2f "
            "peak_rss_mb=%.1f\n",
            one_ratio, many_ratio, percentile(opens, 0.5), percentile(opens, 0.99), tunnel_ratio,
            direct.down_mb_s, direct.up_mb_s, one.down_mb_s, one.up_mb_s, tunnel.down_mb_s,
            tunnel.up_mb_s, many.down_mb_s, many.up_mb_s, direct.cpu_s_per_gb, one.cpu_s_per_gb,
            tunnel.cpu_s_per_gb, peak_rss_mb());
        std::fflush(stdout);
        // Detached destination threads may still be closing: leave without static destructors.
        std::quick_exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_websocket: %s\n", e.what());
        return 1;
    }
}
