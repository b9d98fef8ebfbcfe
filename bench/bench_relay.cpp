// The local SOCKS5 hop against a plain relay, on loopback, in one run:
//   direct: client -> sink
//   socat:  client -> socat (512 KiB buffers) -> stand-in SOCKS5 server -> sink
//   ours:   client -> LocalProxy SOCKS5 port -> the same stand-in SOCKS5 server -> sink
// socat and LocalProxy each run in a process of their own, so their CPU time and memory are
// theirs alone. The sink runs here and sources or swallows bytes on request.
//
// Usage: bench_relay [--bytes N] [--conns N] [--idle N] [--rounds N]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/proxy/local_proxy.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/socks5_client.h"
#include "client/proxy/tcp_socket.h"
#include "client/proxy/test_hooks.h"
#include "dev_service.h"

// posix_spawnp takes the environment as an explicit argument, and POSIX leaves it to the program
// to declare this variable. Passing it on gives the children the same PATH and settings as the
// benchmark.
extern char** environ;

namespace {

using client::proxy::ProxyError;
using client::proxy::TcpListener;
using client::proxy::TcpSocket;
using Clock = std::chrono::steady_clock;

// Size of one send or receive at either end, 524288 bytes. It equals the -b value given to socat,
// so the benchmark's own pieces are no smaller than what that relay can move at once.
constexpr std::size_t IO = 512 * 1024;
// The same pair is registered with the dev service, given to LocalProxy for its upstream login and
// sent by the client itself on the socat path. A mismatch in one place makes that path fail to
// authenticate.
const char* const USER = "bench";
const char* const PASS = "bench-pass";

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Eight bytes, most significant first, the order read_u64 expects. The loop fills from the end:
// 300 puts 0x2c in s[7] and 0x01 in s[6], and the rest stay zero.
std::string u64_bytes(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
    return s;
}

// Inverse of u64_bytes. The unsigned char loop variable matters: with a signed char, a byte of
// 0x80 or more would be sign-extended and its ones would overwrite the higher bytes already
// gathered in v.
std::uint64_t read_u64(TcpSocket& s) {
    std::string b = client::proxy::read_exact(s, 8);
    std::uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    return v;
}

// Sink: first byte 'D' + N: sends N bytes; 'U' + N: swallows N bytes and answers one byte;
// anything else: answers one byte, then waits for the end.
class Sink {
  public:
    Sink() : listener_("127.0.0.1", 0, 1024) {
        // One thread accepts and hands each connection to a detached thread, so 100 parallel
        // clients do not wait for one another. A null or throwing accept just goes round again,
        // which is where stop_ gets looked at.
        thread_ = std::thread([this] {
            while (!stop_) {
                std::unique_ptr<TcpSocket> s;
                try {
                    s = listener_.accept(0.2);
                } catch (...) {
                    continue;
                }
                if (!s) continue;
                std::thread([s = std::shared_ptr<TcpSocket>(std::move(s))] {
                    // An exception that left the thread function would terminate the whole
                    // benchmark. A peer that breaks off therefore ends just its own connection.
                    try {
                        serve(*s);
                    } catch (...) {
                    }
                    s->close();
                }).detach();
            }
        });
    }
    ~Sink() {
        // The flag goes up before the listener closes: once accept fails on the closed socket, the
        // loop must already find stop_ set, or it would keep retrying. Serving threads are not
        // joined; serve is static, so they use no member of the Sink.
        stop_ = true;
        listener_.close();
        thread_.join();
    }
    int port() const { return listener_.port(); }

  private:
    static void serve(TcpSocket& s) {
        client::proxy::tune_socket(s);
        char cmd;
        // Idle connections held open by main send no command, so their threads stay in this recv
        // until the client closes and it returns 0.
        if (s.recv(&cmd, 1) == 0) return;
        std::unique_ptr<char[]> buf(new char[IO]);
        if (cmd == 'D') {
            std::uint64_t n = read_u64(s);
            std::memset(buf.get(), 'd', IO);
            while (n) {
                // The last piece is whatever is left. For 1 GiB that makes 2048 full pieces; for
                // 600,000 bytes, one of 524,288 and one of 75,712.
                std::size_t k = n < IO ? n : IO;
                s.sendall(std::string_view(buf.get(), k));
                n -= k;
            }
        } else if (cmd == 'U') {
            std::uint64_t n = read_u64(s);
            while (n) {
                // Asking for no more than the remainder keeps the unsigned n from wrapping below
                // zero.
                std::size_t k = s.recv(buf.get(), n < IO ? n : IO);
                if (k == 0) return;
                n -= k;
            }
            // Sent after the last byte has arrived, so upload() times delivery through the whole
            // path and not just the filling of socket buffers near the client.
            s.sendall("k");
        } else {
            s.sendall("k");
        }
        // Reads until the client closes, so the sink does not end a connection while the client is
        // still using it. Bytes that arrive here are thrown away.
        while (s.recv(buf.get(), IO) > 0) {
        }
    }

    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How a client reaches the sink on one path.
using Opener = std::function<std::unique_ptr<TcpSocket>()>;

// Opens a tunnel through a SOCKS5 port that asks for no login: greeting, method reply, CONNECT,
// reply. The destination goes as a name (address type 3) with a length byte, then the port high
// byte first: 50000 is 0xC3 0x50.
std::unique_ptr<TcpSocket> socks_noauth(int proxy_port, int dest_port) {
    auto s = TcpSocket::connect("127.0.0.1", proxy_port, 10.0);
    client::proxy::tune_socket(*s);
    // The explicit length is needed because the message holds a zero byte, at which a plain C
    // string would end. The same goes for the comparison and the request below.
    s->sendall(std::string("\x05\x01\x00", 3));
    if (client::proxy::read_exact(*s, 2) != std::string("\x05\x00", 2))
        throw ProxyError("bad method reply");
    std::string host = "127.0.0.1";
    std::string req("\x05\x01\x00\x03", 4);
    req.push_back(static_cast<char>(host.size()));
    req += host;
    req.push_back(static_cast<char>(dest_port >> 8));
    req.push_back(static_cast<char>(dest_port & 0xff));
    s->sendall(req);
    // Ten bytes are the reply for an IPv4 bound address: 4 of header, 4 of address, 2 of port.
    // Reading exactly that many leaves the stream at the first byte from the sink.
    std::string rep = client::proxy::read_exact(*s, 10);
    if (rep[1] != 0) throw ProxyError("connect refused");
    return s;
}

struct Bulk {
    double down_mbps = 0, up_mbps = 0;
};

// The connection is opened before the clock starts, so handshakes stay out of the rate. MB here
// means 1,000,000 bytes: 1 GiB in 0.5 s gives about 2147 MB/s.
double download(const Opener& open, std::uint64_t n) {
    auto s = open();
    std::unique_ptr<char[]> buf(new char[IO]);
    auto t = Clock::now();
    s->sendall("D" + u64_bytes(n));
    std::uint64_t got = 0;
    while (got < n) {
        std::size_t k = s->recv(buf.get(), IO);
        // A short transfer throws and ends the run, since the rate below is computed from n and
        // not from what was received.
        if (k == 0) throw ProxyError("download ended early");
        got += k;
    }
    double secs = seconds_since(t);
    return static_cast<double>(n) / 1e6 / secs;
}

double upload(const Opener& open, std::uint64_t n) {
    auto s = open();
    std::unique_ptr<char[]> buf(new char[IO]);
    std::memset(buf.get(), 'u', IO);
    auto t = Clock::now();
    s->sendall("U" + u64_bytes(n));
    for (std::uint64_t left = n; left;) {
        std::size_t k = left < IO ? left : IO;
        s->sendall(std::string_view(buf.get(), k));
        left -= k;
    }
    char c;
    // The clock is read after this one-byte answer. Stopping it after the last sendall would count
    // bytes still sitting in buffers as delivered.
    if (s->recv(&c, 1) != 1) throw ProxyError("upload not acknowledged");
    return static_cast<double>(n) / 1e6 / seconds_since(t);
}

// Connections per second: each one connects, hands shakes, sends one byte, reads one, closes.
double conn_rate(const Opener& open, int parallel, int per_thread) {
    std::atomic<int> failures{0};
    auto t = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < per_thread; ++k) {
                try {
                    auto s = open();
                    // A letter other than D or U makes the sink answer one byte at once, so a
                    // success proves the path carries data both ways and not just that the
                    // handshake ended.
                    s->sendall("p");
                    char c;
                    if (s->recv(&c, 1) != 1) ++failures;
                    s->close();
                } catch (...) {
                    ++failures;
                }
            }
        });
    for (auto& th : threads) th.join();
    double secs = seconds_since(t);
    if (failures) std::cerr << "  (" << failures << " failed connections)\n";
    return (parallel * per_thread - failures) / secs;
}

// A child process: pid, and its standard output as a stream.
struct Child {
    pid_t pid = -1;
    int out = -1;

    void stop() {
        // Makes a second stop() harmless, such as the destructor's after an explicit one. It also
        // keeps kill away from -1 and 0, which address whole groups of processes.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status;
        ::waitpid(pid, &status, 0);
        if (out >= 0) ::close(out);
        pid = -1;
    }
    ~Child() { stop(); }
};

// Starts a program found through PATH with its standard output on a pipe. The parent closes its
// own write end afterwards, so that read_line meets end of file if the child dies instead of
// waiting on a pipe the parent itself keeps open.
Child spawn(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array has to end with a null pointer. The other entries point into argv's
    // strings, which outlive the call.
    args.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    c.out = fds[0];
    return c;
}

// Reads byte by byte so that nothing after the newline is consumed. At end of file it returns what
// it has; for a child that died early that is usually an empty line, which atoi turns into the
// port 0 that main rejects.
std::string read_line(int fd) {
    std::string line;
    char ch;
    while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
}

// CPU seconds of a process, its reaped children included (socat forks one per connection).
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The command name in parentheses may itself hold spaces or parentheses, so counting starts
    // after the last one. Skipping ") " puts the next word at field 3, the process state.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 to 17 are user and system ticks of the process, then the same two for its reaped
    // children. At 100 ticks a second, a sum of 150 is 1.5 s.
    for (int i = 3; i <= 17 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A number of /proc/<pid>/status (kB for the memory fields).
double status_value(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon is part of the match, so a key cannot match a longer name it begins. stod skips
    // the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120. A key that is not found
    // gives 0.
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return 0;
}

double status_mb(pid_t pid, const std::string& key) { return status_value(pid, key) / 1024.0; }

// With refused connections that fail at once, 200 tries 10 ms apart come to about two seconds of
// waiting.
bool wait_port(int port) {
    for (int i = 0; i < 200; ++i) {
        try {
            TcpSocket::connect("127.0.0.1", port, 1.0)->close();
            return true;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

// socat takes its port on the command line and does not report one back, so the number must be
// known before it starts. The listener closes on return, which leaves the port for socat to bind.
int free_port() {
    TcpListener l("127.0.0.1", 0, 1);
    return l.port();
}

// The LocalProxy child: prints its SOCKS5 port, then serves until killed. copy: the portable
// copy loop that Windows runs, instead of the kernel's splice.
int serve_proxy(int upstream_port, bool copy) {
    // Set before the proxy exists, so its first connection already runs with the chosen loop.
    client::proxy::test_hooks::use_copy_loop(copy);
    client::proxy::LocalProxyOptions o;
    o.socks_port = 0;
    o.http_port = 0;
    client::proxy::LocalProxy proxy("127.0.0.1", upstream_port, USER, PASS, std::nullopt,
                                    std::nullopt, nullptr, o);
    proxy.start();
    if (proxy.error()) {
        std::cerr << "local proxy: " << *proxy.error() << "\n";
        return 1;
    }
    // endl flushes, and that is essential: into a pipe, standard output is buffered in blocks, and
    // the parent would wait in read_line for a port that never leaves this process.
    std::cout << proxy.socks_port() << std::endl;
    for (;;) ::pause();
}

struct PathResult {
    const char* name;
    Opener open;
    pid_t hop;  // the process that carries the local hop, -1 for none
    Bulk bulk{};
    double cpu_s_per_gb = 0;
    double conn1 = 0, conn100 = 0;
    double conn_cpu_ms = 0;  // the local hop's CPU time per connection, 100 at once
};

// Best of several rounds, the paths taking turns within each round, so that load from other
// programs on the machine hits them alike.
void measure(std::vector<PathResult>& paths, std::uint64_t bytes, int conns, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (auto& p : paths) {
            // The direct path has no hop process, so its CPU figures stay 0, meaning not measured.
            double cpu0 = p.hop > 0 ? cpu_seconds(p.hop) : 0;
            double down = download(p.open, bytes);
            double up = upload(p.open, bytes);
            // A child's time shows up in socat's figures once it is reaped. Without the pause, the
            // last transfer's cost could be missed here and charged to the next measurement.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(300));  // socat reaps its children
            // The bytes cross the hop once down and once up, hence the factor 2: with 1 GiB each
            // way, 1.2 s of CPU over 2.147 GB is 0.56 s/GB.
            double cpu = p.hop > 0 ? (cpu_seconds(p.hop) - cpu0) / (2.0 * bytes / 1e9) : 0;
            p.bulk.down_mbps = std::max(p.bulk.down_mbps, down);
            p.bulk.up_mbps = std::max(p.bulk.up_mbps, up);
            // The first round sets the value outright. Taking the minimum against the initial 0
            // would leave it at 0 for good.
            p.cpu_s_per_gb = round == 0 ? cpu : std::min(p.cpu_s_per_gb, cpu);
        }
        for (auto& p : paths) {
            p.conn1 = std::max(p.conn1, conn_rate(p.open, 1, conns));
            // The default 1500 gives 60 connections on each of 100 threads, 6000 in all. The floor
            // of 1 keeps a small --conns from making zero connections and a division by zero
            // below.
            int per_thread = std::max(1, conns / 25);
            double cpu0 = p.hop > 0 ? cpu_seconds(p.hop) : 0;
            p.conn100 = std::max(p.conn100, conn_rate(p.open, 100, per_thread));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            double ms = p.hop > 0 ? (cpu_seconds(p.hop) - cpu0) * 1000.0 / (100.0 * per_thread) : 0;
            p.conn_cpu_ms = round == 0 ? ms : std::min(p.conn_cpu_ms, ms);
        }
    }
    for (auto& p : paths)
        std::printf(
            "%-7s down %6.0f MB/s  up %6.0f MB/s  cpu %5.2f s/GB  conn/s x1 %6.0f  x100 %6.0f  "
            "cpu/conn %.3f ms\n",
            p.name, p.bulk.down_mbps, p.bulk.up_mbps, p.cpu_s_per_gb, p.conn1, p.conn100,
            p.conn_cpu_ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The child modes come first because main starts this same executable again to get its
        // LocalProxy processes. They must not set up a sink or service of their own.
        if (argc == 3 && std::string(argv[1]) == "--serve-proxy")
            return serve_proxy(std::atoi(argv[2]), false);
        if (argc == 3 && std::string(argv[1]) == "--serve-proxy-copy")
            return serve_proxy(std::atoi(argv[2]), true);
        std::uint64_t bytes = 1ull << 30;
        int conns = 1500, idle = 200, rounds = 5;
        // Options are read in pairs; an unknown one is skipped along with its value.
        for (int i = 1; i + 1 < argc; i += 2) {
            std::string a = argv[i];
            if (a == "--bytes")
                bytes = std::strtoull(argv[i + 1], nullptr, 10);
            else if (a == "--conns")
                conns = std::atoi(argv[i + 1]);
            else if (a == "--idle")
                idle = std::atoi(argv[i + 1]);
            else if (a == "--rounds")
                rounds = std::max(1, std::atoi(argv[i + 1]));
        }
        ::signal(SIGPIPE, SIG_IGN);

        // Declared before the service and the children, so during unwinding after an error it is
        // destroyed after them.
        Sink sink;
        dev_service::Options so;
        so.api_port = 0;
        so.threads = 8;
        dev_service::Service service(so);
        service.start();
        service.add_socks_user(USER, PASS);
        int socks = service.socks_port();

        int socat_port = free_port();
        Child socat = spawn({"socat", "-b524288",
                             "TCP-LISTEN:" + std::to_string(socat_port) +
                                 ",bind=127.0.0.1,reuseaddr,fork,backlog=256",
                             "TCP:127.0.0.1:" + std::to_string(socks)});
        if (!wait_port(socat_port)) throw std::runtime_error("socat did not start");

        std::string self = "/proc/self/exe";
        char exe[4096];
        ssize_t len = ::readlink(self.c_str(), exe, sizeof exe - 1);
        if (len <= 0) throw std::runtime_error("cannot find own executable");
        // readlink does not terminate what it writes; the size passed above leaves room for this
        // byte.
        exe[len] = 0;
        Child ours = spawn({exe, "--serve-proxy", std::to_string(socks)});
        int ours_port = std::atoi(read_line(ours.out).c_str());
        if (ours_port <= 0) throw std::runtime_error("local proxy did not start");
        Child copying = spawn({exe, "--serve-proxy-copy", std::to_string(socks)});
        int copy_port = std::atoi(read_line(copying.out).c_str());
        if (copy_port <= 0) throw std::runtime_error("local proxy (copy loop) did not start");

        int sink_port = sink.port();
        std::printf("bulk %llu bytes each way, %d connections one at a time, best of %d rounds\n",
                    static_cast<unsigned long long>(bytes), conns, rounds);
        // The order is fixed, as the results are picked by index below. socat forwards bytes
        // blindly, so on its path the client logs in to the SOCKS5 server itself; LocalProxy does
        // that login for its clients. The openers refer to local port variables that must outlive
        // this vector.
        std::vector<PathResult> paths = {
            {"direct",
             [&] {
                 auto s = TcpSocket::connect("127.0.0.1", sink_port, 10.0);
                 client::proxy::tune_socket(*s);
                 return s;
             },
             -1},
            {"socat",
             [&] {
                 return client::proxy::socks5_connect("127.0.0.1", socat_port, USER, PASS,
                                                      "127.0.0.1", sink_port, 10.0);
             },
             socat.pid},
            {"ours", [&] { return socks_noauth(ours_port, sink_port); }, ours.pid},
            {"copy", [&] { return socks_noauth(copy_port, sink_port); }, copying.pid},
        };
        measure(paths, bytes, conns, rounds);
        const PathResult &direct = paths[0], &plain = paths[1], &mine = paths[2], &copy = paths[3];

        // Memory: a fresh proxy holding idle relayed connections.
        Child fresh = spawn({exe, "--serve-proxy", std::to_string(socks)});
        // VmHWM is a peak over the whole life of a process. A proxy that has already been through
        // the load above would report that load's peak, so a new one is used.
        int fresh_port = std::atoi(read_line(fresh.out).c_str());
        double base_mb = status_mb(fresh.pid, "VmRSS");
        std::vector<std::unique_ptr<TcpSocket>> held;
        for (int i = 0; i < idle; ++i) held.push_back(socks_noauth(fresh_port, sink_port));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Has to be read before the connections are topped up to 1,000, which could raise the peak
        // and spoil the figure for the smaller count.
        double rss_mb = status_mb(fresh.pid, "VmHWM");
        std::printf("ours    peak RSS %.1f MB with %d idle connections (%.1f MB before)\n", rss_mb,
                    idle, base_mb);
        // Threads while 1,000 relayed connections sit idle.
        constexpr int many_idle = 1000;
        while (static_cast<int>(held.size()) < many_idle)
            held.push_back(socks_noauth(fresh_port, sink_port));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double idle_threads = status_value(fresh.pid, "Threads");
        std::printf("ours    %.0f threads with %d idle connections\n", idle_threads, many_idle);
        held.clear();
        copying.stop();
        fresh.stop();
        ours.stop();
        socat.stop();
        service.stop();

        // The worse direction decides. With down at 3000 against socat's 2000 and up at 1800
        // against 2000, the result is min(1.5, 0.9) = 0.90. For the CPU ratio below, lower is
        // better.
        double bulk_ratio = std::min(mine.bulk.down_mbps / plain.bulk.down_mbps,
                                     mine.bulk.up_mbps / plain.bulk.up_mbps);
        double cpu_ratio = mine.cpu_s_per_gb / plain.cpu_s_per_gb;
        double conn_ratio = mine.conn100 / plain.conn100;
        std::printf(
            "RESULT relay bulk_ratio=%.2f cpu_ratio=%.2f conn_ratio=%.2f rss_mb=%.1f "
            "direct_down_mbps=%.0f direct_up_mbps=%.0f socat_down_mbps=%.0f socat_up_mbps=%.0f "
            "ours_down_mbps=%.0f ours_up_mbps=%.0f socat_cpu_s_per_gb=%.2f "
            "ours_cpu_s_per_gb=%.2f direct_conn1=%.0f socat_conn1=%.0f ours_conn1=%.0f "
            "direct_conn100=%.0f socat_conn100=%.0f ours_conn100=%.0f conn_cpu_ms=%.3f "
            "socat_conn_cpu_ms=%.3f idle_threads_1000=%.0f copy_down_mbps=%.0f copy_up_mbps=%.0f "
            "copy_cpu_s_per_gb=%.2f copy_bulk_ratio=%.2f copy_conn_cpu_ms=%.3f\n",
            bulk_ratio, cpu_ratio, conn_ratio, rss_mb, direct.bulk.down_mbps, direct.bulk.up_mbps,
            plain.bulk.down_mbps, plain.bulk.up_mbps, mine.bulk.down_mbps, mine.bulk.up_mbps,
            plain.cpu_s_per_gb, mine.cpu_s_per_gb, direct.conn1, plain.conn1, mine.conn1,
            direct.conn100, plain.conn100, mine.conn100, mine.conn_cpu_ms, plain.conn_cpu_ms,
            idle_threads, copy.bulk.down_mbps, copy.bulk.up_mbps, copy.cpu_s_per_gb,
            std::min(copy.bulk.down_mbps / plain.bulk.down_mbps,
                     copy.bulk.up_mbps / plain.bulk.up_mbps),
            copy.conn_cpu_ms);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_relay: " << e.what() << "\n";
        return 1;
    }
}
