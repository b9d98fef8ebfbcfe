// WebSocket tunnels against the stand-in's tunnel endpoint, next to the direct loopback path
// measured in the same run: bulk MB/s of one stream through the session and through a
// per-connection tunnel (download and upload), the aggregate of 64 streams through the one
// session, SOCKS5 CONNECT to first byte back (idle, and with 8 bulk uploads running), CPU
// seconds per GB and memory. The stand-in service, the byte source/sink and the client (local
// proxies, session, tunnels) run as processes of their own: the client's CPU and memory are
// read from /proc, apart from this load generator's.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "client/proxy/local_proxy.h"
#include "client/proxy/tcp_socket.h"
#include "client/tunnel/codec.h"
#include "client/tunnel/per_connection.h"
#include "client/tunnel/session.h"
#include "reference_ws_client.h"

namespace {

using namespace client::proxy;
using Clock = std::chrono::steady_clock;

// The piece size for transfers on both sides. It must divide 1 MiB evenly, because
// measure_own_with counts its uploads down in whole blocks of it.
constexpr std::size_t kIo = 512 * 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Covers the threads of this process, finished ones included, but not the helper processes, whose
// time comes from process_cpu_seconds.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double process_cpu_seconds(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[4096];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold spaces; the fields after it are plain numbers.
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long long utime = 0, stime = 0;
    // p + 2 is the state, field 3. The eleven skipped fields run from 3 to 13, which leaves 14 and
    // 15, user and system ticks. Time of reaped children is not included.
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in MB (VmRSS, VmHWM).
double process_memory_mb(pid_t pid, const char* field) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    const std::size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        // The colon check stops a field name from matching a longer one it begins. "VmHWM:  20480
        // kB" yields 20480, returned as 20.0; a missing field yields 0.
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
            kb = std::atof(line + len + 1);
            break;
        }
    }
    std::fclose(f);
    return kb / 1024.0;
}

// Starts a new peak for VmHWM.
void reset_peak_rss(pid_t pid) {
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w")) {
        // On Linux, writing 5 here sets the process's peak back to its current resident size. If
        // the file cannot be opened, the old peak simply stays.
        std::fputs("5", f);
        std::fclose(f);
    }
}

// recv may deliver less than asked, so this loops until n bytes are there, and it throws if the
// peer closes first. Taking exactly n also keeps bytes that follow a SOCKS5 reply for the next
// read.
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
    // block_ is filled once and then just read, so the serving threads can share it without a lock
    // or a buffer each.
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
                // The detached threads use this object's block_. That holds because the object
                // lives in a helper process that stays in serve_forever until it is killed.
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
            // Waits for the client to close or send something more, so this side does not end the
            // connection under a client still reading its byte.
            s.recv(&rest, 1);
            return;
        }
        std::uint64_t n;
        // The length is taken in the machine's own byte order. command() writes it the same way,
        // and both ends run on this machine.
        read_exactly(s, reinterpret_cast<char*>(&n), 8);
        if (cmd == 'D') {
            while (n > 0) {
                // The template argument is spelled out because std::min needs both sides to have
                // one type, and size_t need not be the same type as uint64_t.
                const std::size_t piece = std::min<std::uint64_t>(n, block_.size());
                s.sendall(std::string_view(block_).substr(0, piece));
                n -= piece;
            }
            // Signals the end of the data while the reading side stays open. The recv that follows
            // then waits for the client to finish.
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
            // Answered once the last byte has been read, which lets upload() time real arrival at
            // the destination.
            s.sendall("k");
        }
    }

    TcpListener listener_;
    std::string block_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A helper process of this benchmark; ended by its pid when the benchmark is done.
struct Child {
    pid_t pid = -1;
    void end() {
        // A pid of -1 or 0 would make kill address a whole set of processes.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Forks before this process has any thread; the child runs serve(fd), which writes what it
// listens on to fd and then serves until it is ended. Returns the first line holding want.
template <typename Serve>
std::string fork_server(Child& child, const std::string& want, Serve serve) {
    // The pipe carries the helper's announcement. Each side closes the end it does not use; the
    // parent's copy of the write end must go, or a helper that dies silently would leave the read
    // loop below waiting forever.
    int fds[2];
    if (pipe(fds) != 0) throw ProxyError("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw ProxyError("fork failed");
    if (pid == 0) {
        // Has the kernel send SIGTERM to the helper when the thread that forked it ends, so a
        // benchmark that crashes leaves no helper running. The setting survives the execl in
        // start_dev_service.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        try {
            serve(fds[1]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_websocket helper: %s\n", e.what());
        } catch (...) {
        }
        // The helper must not return or throw out of here. It holds a copy of main's stack, and
        // unwinding it would run EndChildren and kill the helpers started before it. _exit also
        // skips the inherited exit handlers and stdio buffers.
        _exit(1);
    }
    child.pid = pid;
    close(fds[1]);
    std::string line;
    bool found = false;
    // Reads one byte at a time and drops complete lines that lack want, such as other start-up
    // output. A match counts once its newline has arrived, so a value is not cut short.
    for (char c; !found && read(fds[0], &c, 1) == 1;) {
        if (c != '\n') {
            line += c;
        } else if (line.find(want) != std::string::npos) {
            found = true;
        } else {
            line.clear();
        }
    }
    close(fds[0]);
    if (!found) throw ProxyError("a helper process did not start");
    // Just the text after want is returned: for want "port ", the line "port 40123" gives "40123".
    return line.substr(line.find(want) + want.size());
}

// fork_server accepts a line when it sees the newline, so it is sent in the same write. On a
// failed write the helper exits, and the parent meets end of file instead of a partial line.
void announce(int fd, const std::string& line) {
    const std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(1);
    close(fd);
}

// By not returning, it keeps the caller's local objects alive, and with them the listeners and
// threads that do the serving. The loop is there because pause returns after a handled signal.
[[noreturn]] void serve_forever() {
    for (;;) pause();
}

// The stand-in service: build/bin/dev_service beside this executable, on free ports, any
// token accepted. Returns its tunnel URL.
std::string start_dev_service(Child& child) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw ProxyError("cannot find this executable");
    std::string exe(self, static_cast<std::size_t>(n));
    // Swaps the file name in the executable's own path: "/x/build/bin/bench_websocket" becomes
    // "/x/build/bin/dev_service". Checking it before the fork gives a clear message instead of a
    // helper that fails to start.
    exe = exe.substr(0, exe.rfind('/') + 1) + "dev_service";
    if (access(exe.c_str(), X_OK) != 0) throw ProxyError(exe + " not found: build dev_service");
    // The text, with its five spaces, must match the line dev_service prints for its tunnel URL;
    // the rest of that line is the URL returned.
    return fork_server(child, "tunnel     ", [&](int fd) {
        // Puts the new program's standard output on the pipe, where fork_server reads it. execl
        // comes back only if it fails, and then the helper exits.
        if (dup2(fd, STDOUT_FILENO) < 0) _exit(1);
        close(fd);
        execl(exe.c_str(), exe.c_str(), "--api-port", "0", "--accept-any-token",
              static_cast<char*>(nullptr));
        _exit(1);
    });
}

// Speeds from measure() and measure_own_with() are in units of 1,048,576 bytes a second and costs
// are per 1,073,741,824 bytes, although they are printed as MB and GB.
struct Bulk {
    // cpu: this process and the client together; client_cpu: the client alone.
    double down_mb_s = 0, up_mb_s = 0, cpu_s_per_gb = 0, client_cpu_s_per_gb = 0;
};

// A session server that makes and takes the bytes itself, without relaying them anywhere:
// what the client side reaches on its own. Stream "down" to port N sends N MiB, then
// "closed"; "up" to port N takes N MiB and answers one byte.
class OwnSessionServer {
  public:
    OwnSessionServer()
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), block_(kIo + 4, 'o') {
        thread_ = std::thread([this] {
            for (;;) {
                boost::asio::ip::tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                if (ec) return;
                std::thread([this, s = std::move(socket)]() mutable {
                    try {
                        serve(std::move(s));
                    } catch (...) {
                    }
                }).detach();
            }
        });
        // The accept thread is never joined; the object lives in a helper process that ends by
        // signal.
        thread_.detach();
    }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/own";
    }

  private:
    void serve(boost::asio::ip::tcp::socket socket) {
        namespace websocket = boost::beast::websocket;
        // Speaks the server side of the session: one greeting is read and answered with "ok", then
        // text messages open streams and binary messages carry data, prefixed with a 4-byte stream
        // id. A failed read or write throws and ends this connection's thread.
        websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
        ws.read_message_max(8 << 20);
        // Sends each message as a single frame. The write buffer set next, 1 MiB, is larger than a
        // full piece with its id.
        ws.auto_fragment(false);
        ws.write_buffer_bytes(1 << 20);
        ws.accept();
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"op": "ok", "mode": "session"})")));
        // Bytes still expected for each uploading stream. An entry appears when the stream is
        // opened and goes when the count reaches zero; data for an id without an entry is ignored.
        std::map<std::uint32_t, std::uint64_t> uploads;
        for (;;) {
            buffer.clear();
            ws.read(buffer);
            const std::string data = boost::beast::buffers_to_string(buffer.data());
            if (ws.got_binary()) {
                const std::uint32_t id = get_stream_id(data.data());
                auto it = uploads.find(id);
                if (it == uploads.end()) continue;
                // The 4 bytes of stream id are not payload. The min keeps the unsigned count from
                // wrapping when more arrives than was announced.
                it->second -= std::min<std::uint64_t>(it->second, data.size() - 4);
                if (it->second == 0) {
                    uploads.erase(it);
                    // The acknowledgement is itself stream data: the id followed by one byte,
                    // which the client relays to the uploader waiting for it.
                    std::string ack(4, '\0');
                    put_stream_id(ack.data(), id);
                    ws.binary(true);
                    ws.write(boost::asio::buffer(ack + "k"));
                }
                continue;
            }
            const auto message = nlohmann::json::parse(data);
            if (message["op"] != "open") continue;
            const std::uint32_t id = message["id"];
            // The port field carries the size in MiB: port 512 means 512 << 20 = 536,870,912
            // bytes.
            const std::uint64_t bytes = message["port"].get<std::uint64_t>() << 20;
            ws.text(true);
            ws.write(boost::asio::buffer(R"({"op": "opened", "id": )" + std::to_string(id) + "}"));
            if (message["host"] == "up") {
                uploads[id] = bytes;
                continue;
            }
            // The id is written into the shared block ahead of the data, so downloads have to come
            // one at a time. measure_own_with keeps to that by finishing one stream before it
            // opens the next.
            put_stream_id(block_.data(), id);
            ws.binary(true);
            // The whole download is written before the loop reads another message, so anything the
            // client sends meanwhile waits in the socket.
            for (std::uint64_t left = bytes; left > 0;) {
                const std::size_t piece = std::min<std::uint64_t>(left, kIo);
                ws.write(boost::asio::buffer(block_.data(), 4 + piece));
                left -= piece;
            }
            ws.text(true);
            ws.write(boost::asio::buffer(R"({"op": "closed", "id": )" + std::to_string(id) + "}"));
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::string block_;
    std::thread thread_;
};

// A SOCKS5 CONNECT to 127.0.0.1:dest_port; `tail` rides in the same write.
std::string connect_request(int dest_port, std::string_view tail = {}) {
    // Version 5, CONNECT, reserved zero, address type 1 and the four bytes of 127.0.0.1. The
    // explicit length keeps the zero bytes. The port follows high byte first: 40123 is 0x9C 0xBB.
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    req += static_cast<char>(dest_port >> 8);
    req += static_cast<char>(dest_port & 0xFF);
    req += tail;
    return req;
}

// Connected to the local SOCKS5 port, past the greeting without authentication.
std::unique_ptr<TcpSocket> greeted(int socks_port) {
    auto s = TcpSocket::connect("127.0.0.1", socks_port, 10.0);
    tune_socket(*s);
    s->sendall(std::string("\x05\x01\x00", 3));
    char reply[2];
    read_exactly(*s, reply, 2);
    return s;
}

// Through the local SOCKS5 port with the CONNECT request req.
std::unique_ptr<TcpSocket> socks_open(int socks_port, const std::string& req) {
    auto s = greeted(socks_port);
    s->sendall(req);
    // A reply with an IPv4 address is 10 bytes, and its second byte is the status, 0 for success.
    // Reading no more leaves the destination's first byte in the stream.
    char reply[10];
    read_exactly(*s, reply, 10);
    if (reply[1] != 0) throw ProxyError("SOCKS5 CONNECT refused");
    return s;
}

// Through the local SOCKS5 port to a named host (address type 3).
std::unique_ptr<TcpSocket> dial_named(const std::string& host, int port, int socks_port) {
    std::string req("\x05\x01\x00\x03", 4);
    // The name's length travels in one byte, so host can have at most 255 characters.
    req += static_cast<char>(host.size());
    req += host;
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    return socks_open(socks_port, req);
}

// Best of rounds against OwnSessionServer, MB/s, and the CPU per GB of one process (the
// client, or the reference) in each direction. open(down, mib) opens one stream.
struct OwnBulk {
    Bulk bulk;
    double down_cpu_s_per_gb = 0, up_cpu_s_per_gb = 0;
};

// Runs a download and then an upload per round, one stream at a time. The clock starts before
// open, so setting up the stream counts towards the rate, and the CPU of the watched process is
// booked separately for the two directions.
template <class Open>
OwnBulk measure_own_with(Open open, std::uint64_t mib, int rounds, pid_t process) {
    OwnBulk best;
    const std::string block(kIo, 'u');
    std::vector<char> buf(kIo);
    const double cpu_start = cpu_seconds();
    double down_cpu = 0, up_cpu = 0;
    for (int r = 0; r < rounds; ++r) {
        double before = process_cpu_seconds(process);
        auto start = Clock::now();
        auto s = open(true, mib);
        std::uint64_t got = 0;
        while (got < mib << 20) {
            const std::size_t n = s->recv(buf.data(), buf.size());
            // A stream that ends early gives no speed for this round, because the check below
            // wants the full count. The CPU it used is still added.
            if (n == 0) break;
            got += n;
        }
        if (got == mib << 20) {
            best.bulk.down_mb_s = std::max(best.bulk.down_mb_s, mib / seconds_since(start));
        }
        s->close();
        down_cpu += process_cpu_seconds(process) - before;
        before = process_cpu_seconds(process);
        start = Clock::now();
        s = open(false, mib);
        // Sends whole blocks. 1 MiB is exactly two of them, so left reaches zero without wrapping;
        // 512 MiB takes 1024 sends.
        for (std::uint64_t left = mib << 20; left > 0; left -= kIo) s->sendall(block);
        char ack;
        read_exactly(*s, &ack, 1);
        best.bulk.up_mb_s = std::max(best.bulk.up_mb_s, mib / seconds_since(start));
        s->close();
        up_cpu += process_cpu_seconds(process) - before;
    }
    // Volume of one direction over the rounds: 2 rounds of 512 MiB are 1.0. Figures that cover
    // both directions divide by twice that.
    const double gb = rounds * mib / 1024.0;
    best.down_cpu_s_per_gb = down_cpu / gb;
    best.up_cpu_s_per_gb = up_cpu / gb;
    best.bulk.client_cpu_s_per_gb = (down_cpu + up_cpu) / (2.0 * gb);
    // This process's own CPU plus that of the watched process, so it includes the cost of
    // generating the load.
    best.bulk.cpu_s_per_gb = (cpu_seconds() - cpu_start + down_cpu + up_cpu) / (2.0 * gb);
    return best;
}

// Host name and port serve as the command to OwnSessionServer: "down" or "up", and the number of
// MiB. As a port has 16 bits, mib can be 65535 at most.
OwnBulk measure_own(int socks_port, std::uint64_t mib, int rounds, pid_t client) {
    return measure_own_with(
        [&](bool down, std::uint64_t n) {
            return dial_named(down ? "down" : "up", static_cast<int>(n), socks_port);
        },
        mib, rounds, client);
}

// The one-thread reference client on ref_port, against the same server.
OwnBulk measure_reference(int ref_port, std::uint64_t mib, int rounds, pid_t reference) {
    return measure_own_with(
        [&](bool down, std::uint64_t n) {
            auto s = TcpSocket::connect("127.0.0.1", ref_port, 10.0);
            tune_socket(*s);
            std::string head(1, down ? 'D' : 'U');
            head.append(reinterpret_cast<const char*>(&n), 8);
            s->sendall(head);
            return s;
        },
        mib, rounds, reference);
}

// A connection to the destination, direct or through the local SOCKS5 port.
std::unique_ptr<TcpSocket> dial(int dest_port, int socks_port) {
    // Port 0 stands for the direct path, which serves as the baseline and has no SOCKS5 step.
    if (socks_port == 0) {
        auto s = TcpSocket::connect("127.0.0.1", dest_port, 10.0);
        tune_socket(*s);
        return s;
    }
    return socks_open(socks_port, connect_request(dest_port));
}

// Nine bytes: the letter and the length in native byte order, just as Destination::serve reads
// them.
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
        // An early end throws, and measure() then leaves this transfer out of its best speed.
        if (n == 0) throw ProxyError("download ended early");
        got += n;
    }
    s->close();
}

void upload(int dest_port, int socks_port, std::uint64_t bytes) {
    auto s = dial(dest_port, socks_port);
    s->sendall(command('U', bytes));
    // One block for every uploading thread: the load generator's memory is not the client's.
    static const std::string block(kIo, 'u');
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t piece = std::min<std::uint64_t>(left, block.size());
        s->sendall(std::string_view(block).substr(0, piece));
        left -= piece;
    }
    char ack;
    // Waits for the destination's answer so that the caller's time covers bytes still under way
    // when the last sendall returned.
    read_exactly(*s, &ack, 1);
    s->close();
}

// Best of rounds, each moving bytes in total over streams parallel connections.
Bulk measure(int dest_port, int socks_port, std::uint64_t bytes, int streams, int rounds,
             pid_t client = 0) {
    // The volume is shared among the streams: 512 MiB over 64 is 8 MiB each, and the speed is the
    // aggregate, timed from before the threads start until the last has been joined.
    Bulk best;
    double cpu = 0, client_cpu = 0, moved = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const bool down : {true, false}) {
            const double cpu_start = cpu_seconds();
            const double client_start = client > 0 ? process_cpu_seconds(client) : 0;
            const auto start = Clock::now();
            std::vector<std::thread> threads;
            std::atomic<int> failures{0};
            for (int i = 0; i < streams; ++i) {
                threads.emplace_back([&] {
                    try {
                        down ? download(dest_port, socks_port, bytes / streams)
                             : upload(dest_port, socks_port, bytes / streams);
                    } catch (const std::exception& e) {
                        // Reports just the first failure of a batch; with 64 streams, one broken
                        // session would otherwise print the same thing many times.
                        if (failures++ == 0)
                            std::fprintf(stderr, "transfer failed: %s\n", e.what());
                    }
                });
            }
            for (auto& t : threads) t.join();
            const double mb_s = bytes / 1048576.0 / seconds_since(start);
            // Without a client process, as on the direct path, its share is 0 and the total is
            // this process alone.
            const double client_used = client > 0 ? process_cpu_seconds(client) - client_start : 0;
            cpu += cpu_seconds() - cpu_start + client_used;
            client_cpu += client_used;
            moved += bytes;
            // The CPU and byte totals above already include a failed batch, while its speed is not
            // considered. If every batch of a direction fails, its speed stays 0.
            if (failures > 0) continue;
            double& slot = down ? best.down_mb_s : best.up_mb_s;
            slot = std::max(slot, mb_s);
        }
    }
    // Averaged over rounds and directions, unlike the speeds, which are the best seen. Two rounds
    // of 512 MiB each way are 2 GiB, so 3 s of CPU gives 1.5.
    best.cpu_s_per_gb = cpu / (moved / 1073741824.0);
    best.client_cpu_s_per_gb = client_cpu / (moved / 1073741824.0);
    return best;
}

// n runs of one_open, each returning its milliseconds; sorted.
template <class OneOpen>
std::vector<double> sorted_times(int n, OneOpen one_open) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) ms.push_back(one_open());
    std::sort(ms.begin(), ms.end());
    return ms;
}

// SOCKS5 CONNECT sent -> first byte from the destination, in milliseconds, sorted.
std::vector<double> open_times(int dest_port, int socks_port, int opens) {
    // Connecting to the local port and the greeting happen before the clock starts, so what is
    // timed is the CONNECT, the stream's opening and the first byte's way back.
    return sorted_times(opens, [&] {
        auto s = greeted(socks_port);
        const std::string req = connect_request(dest_port, "G");
        char reply[10];
        const auto start = Clock::now();
        // The CONNECT and the destination's command go out together, as a browser's would.
        s->sendall(req);
        read_exactly(*s, reply, 10);
        char first;
        read_exactly(*s, &first, 1);
        const double ms = seconds_since(start) * 1000.0;
        s->close();
        return ms;
    });
}

// Opens to first byte while one stream of the session is read at 1 MB/s, as a playing video
// is: at most `opens`, and none started after `budget` seconds. An open that fails counts
// as its 20 s limit.
std::vector<double> open_times_slow_reader(int dest_port, int socks_port, int opens,
                                           double budget) {
    auto video = dial(dest_port, socks_port);
    // 1 TiB at 1 MB/s takes days, so the stream cannot run out while the opens are being timed.
    video->sendall(command('D', 1ull << 40));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<char> buf(65536);
        auto next = Clock::now();
        try {
            while (!done) {
                read_exactly(*video, buf.data(), buf.size());
                // The deadline moves on from the previous one and not from the current time, so a
                // late read is made up for by shorter sleeps and the average stays at 1 MB/s.
                next += std::chrono::microseconds(65536);  // 64 KiB each 65.5 ms: 1 MB/s
                std::this_thread::sleep_until(next);
            }
        } catch (const std::exception&) {
        }
    });
    // Let the session's queues fill behind the slow reader first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> ms;
    const auto start = Clock::now();
    // The budget is checked between opens; one that has begun is allowed to finish.
    while (static_cast<int>(ms.size()) < opens && seconds_since(start) < budget) {
        try {
            auto s = greeted(socks_port);
            const std::string req = connect_request(dest_port, "G");
            char reply[10];
            const auto t = Clock::now();
            s->sendall(req);
            read_exactly(*s, reply, 10);
            char first;
            read_exactly(*s, &first, 1);
            ms.push_back(seconds_since(t) * 1000.0);
            s->close();
        } catch (const std::exception&) {
            // Recorded instead of skipped, so that failures push the percentiles up and do not
            // vanish from them.
            ms.push_back(20000.0);
        }
    }
    // The flag stops the reader at its next turn, and a read on the closed stream throws into its
    // catch. The join must come before video, buffers and flag go out of scope, as the reader uses
    // them by reference.
    done = true;
    video->close();
    reader.join();
    std::sort(ms.begin(), ms.end());
    return ms;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Picks the nearest rank in a list that must already be sorted: for 1000 values, p 0.99 gives
    // 989.01 + 0.5, cut to index 989, and p 0.5 gives index 500. An empty list gives 0.
    const std::size_t at =
        std::min(sorted.size() - 1, static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5));
    return sorted[at];
}

std::unique_ptr<LocalProxy> local_proxy(const std::string& ws_url, const std::string& token,
                                        std::shared_ptr<WsSession> session) {
    LocalProxyOptions o;
    o.socks_port = 0;
    o.http_port = 0;
    o.accept_poll = 0.1;
    auto proxy =
        std::make_unique<LocalProxy>("127.0.0.1", 1, "", "", ws_url, token, std::move(session), o);
    proxy->start();
    // A failed start is reported through error(). Throwing here ends the client process, and main
    // then sees that no ports were announced.
    if (proxy->error()) throw ProxyError(*proxy->error());
    return proxy;
}

// The client's ports, announced by its process.
struct ClientPorts {
    int session = 0, tunnel = 0, own = 0;
};

// The client as a process of its own: one session with its local proxy, a local proxy with
// per-connection tunnels, and one session to the server that relays nothing.
[[noreturn]] void serve_client(int fd, const std::string& ws_url, const std::string& own_url) {
    const std::string token = "bench";
    // The session and proxy objects are locals, kept alive by serve_forever at the end. A proxy
    // given a session shares it among its connections; the one given null opens a tunnel for each.
    auto session = std::make_shared<WsSession>(ws_url, token);
    session->start();
    auto via_session = local_proxy(ws_url, token, session);
    auto via_tunnel = local_proxy(ws_url, token, nullptr);
    auto own_session = std::make_shared<WsSession>(own_url, token);
    own_session->start();
    // Takes the same URL argument as the others, but its session was built on own_url, so its
    // streams end at OwnSessionServer.
    auto via_own = local_proxy(ws_url, token, own_session);
    // The order session, tunnel, own is the one main's sscanf reads them back in.
    announce(fd, "ports " + std::to_string(via_session->socks_port()) + " " +
                     std::to_string(via_tunnel->socks_port()) + " " +
                     std::to_string(via_own->socks_port()));
    serve_forever();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Optional: MiB per transfer (at least 512 for the figures to count).
        const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
        const std::uint64_t bytes = mib << 20;
        const int rounds = 2;

        // Every helper process starts before this one has a thread of its own.
        Child service_child, dest_child, own_child, client_child;
        // Ends the helpers when an exception leaves this block. It is declared after the Child
        // objects, so it runs while they still exist.
        struct EndChildren {
            std::vector<Child*> children;
            ~EndChildren() {
                for (Child* c : children) c->end();
            }
        } end_children{{&client_child, &service_child, &dest_child, &own_child}};
        // fork copies just the calling thread, and a lock held by another thread would stay locked
        // in the child for good. That is why the helpers start before the threads of the
        // measurements.
        const std::string ws_url = start_dev_service(service_child);
        // The Destination is built inside the lambda, so its listener and threads belong to the
        // helper and its work is not counted as this process's CPU.
        const int dest_port = std::stoi(fork_server(dest_child, "port ", [](int fd) {
            Destination dest;
            announce(fd, "port " + std::to_string(dest.port()));
            serve_forever();
        }));
        const std::string own_url = fork_server(own_child, "url ", [](int fd) {
            OwnSessionServer own;
            announce(fd, "url " + own.url());
            serve_forever();
        });
        Child ref_child;
        // Registered before the fork. While the pid is still -1, end() does nothing for it.
        end_children.children.push_back(&ref_child);
        const int ref_port = std::stoi(fork_server(ref_child, "ref ", [&](int fd) {
            namespace asio = boost::asio;
            asio::io_context io(1);
            asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
            const std::string host = own_url.substr(5, own_url.rfind(':') - 5);
            const auto port =
                static_cast<unsigned short>(std::stoi(own_url.substr(own_url.rfind(':') + 1)));
            asio::co_spawn(io, bench_ref::accept_loop(acceptor, host, port), asio::detached);
            // The acceptor already listens, so a client that connects before run() starts waits in
            // the backlog.
            announce(fd, "ref " + std::to_string(acceptor.local_endpoint().port()));
            io.run();
        }));
        ClientPorts ports;
        // Forked last, since it needs the URLs that the other helpers announced.
        const std::string port_line =
            fork_server(client_child, "ports ", [&](int fd) { serve_client(fd, ws_url, own_url); });
        if (std::sscanf(port_line.c_str(), "%d %d %d", &ports.session, &ports.tunnel, &ports.own) !=
            3) {
            throw ProxyError("the client process did not report its ports");
        }
        const pid_t client = client_child.pid;
        std::printf(
            "stand-in service (%s), destination and client run as processes of their own; "
            "client CPU and memory are the client process's\n",
            ws_url.c_str());
        std::printf("client (pid %d) at rest: RSS %.1f MB\n", static_cast<int>(client),
                    process_memory_mb(client, "VmRSS"));

        std::printf("bulk %llu MiB each way, best of %d rounds\n",
                    static_cast<unsigned long long>(mib), rounds);
        const Bulk direct = measure(dest_port, 0, bytes, 1, rounds);
        std::printf("direct   down %7.0f MB/s  up %7.0f MB/s  cpu %.2f s/GB\n", direct.down_mb_s,
                    direct.up_mb_s, direct.cpu_s_per_gb);
        const Bulk one = measure(dest_port, ports.session, bytes, 1, rounds, client);
        std::printf(
            "session  down %7.0f MB/s  up %7.0f MB/s  cpu %.2f s/GB (client %.2f)  client RSS "
            "%.1f MB\n",
            one.down_mb_s, one.up_mb_s, one.cpu_s_per_gb, one.client_cpu_s_per_gb,
            process_memory_mb(client, "VmHWM"));
        const Bulk tunnel = measure(dest_port, ports.tunnel, bytes, 1, rounds, client);
        std::printf("tunnel   down %7.0f MB/s  up %7.0f MB/s  cpu %.2f s/GB (client %.2f)\n",
                    tunnel.down_mb_s, tunnel.up_mb_s, tunnel.cpu_s_per_gb,
                    tunnel.client_cpu_s_per_gb);
        // Starts a new peak, so the next reading shows what 64 streams need and not what the
        // earlier single-stream runs reached.
        reset_peak_rss(client);
        const Bulk many = measure(dest_port, ports.session, bytes, 64, rounds, client);
        const double many_rss_mb = process_memory_mb(client, "VmHWM");
        std::printf(
            "64 streams through the session: down %7.0f MB/s  up %7.0f MB/s  client peak RSS "
            "%.1f MB\n",
            many.down_mb_s, many.up_mb_s, many_rss_mb);
        // Buffers of the burst should go back once it is over.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Current size, not the peak, taken after the pause: it shows how much the client still
        // holds once the burst's connections are gone.
        const double idle_rss_mb = process_memory_mb(client, "VmRSS");
        std::printf("client RSS 3 s after the burst: %.1f MB (anonymous %.1f MB)\n", idle_rss_mb,
                    process_memory_mb(client, "RssAnon"));

        const OwnBulk own = measure_own(ports.own, mib, rounds, client);
        const Bulk own_bulk = own.bulk;
        const OwnBulk ref = measure_reference(ref_port, mib, rounds, ref_child.pid);
        // The worse direction counts: 0.6 against 0.5 down and 0.4 against 0.5 up give max(1.2,
        // 0.8) = 1.2. Below 1 the session client is cheaper than the reference both ways.
        const double cpu_vs_reference = std::max(own.down_cpu_s_per_gb / ref.down_cpu_s_per_gb,
                                                 own.up_cpu_s_per_gb / ref.up_cpu_s_per_gb);
        std::printf(
            "one-thread reference client: down %7.0f MB/s  up %7.0f MB/s  cpu down %.2f up "
            "%.2f s/GB; session client cpu down %.2f up %.2f s/GB\n",
            ref.bulk.down_mb_s, ref.bulk.up_mb_s, ref.down_cpu_s_per_gb, ref.up_cpu_s_per_gb,
            own.down_cpu_s_per_gb, own.up_cpu_s_per_gb);
        std::printf(
            "session to a server that relays nothing (the client's own share): down "
            "%7.0f MB/s  up %7.0f MB/s  cpu %.2f s/GB (client %.2f)\n",
            own_bulk.down_mb_s, own_bulk.up_mb_s, own_bulk.cpu_s_per_gb,
            own_bulk.client_cpu_s_per_gb);

        const auto direct_opens = sorted_times(1000, [&] {
            // Here the TCP connect is inside the timed part, since on the direct path it is what
            // corresponds to opening a stream.
            const auto start = Clock::now();
            auto s = dial(dest_port, 0);
            s->sendall("G");
            char first;
            read_exactly(*s, &first, 1);
            const double ms = seconds_since(start) * 1000.0;
            s->close();
            return ms;
        });
        const auto opens = open_times(dest_port, ports.session, 1000);
        std::printf(
            "open to first byte (1000 opens): session p50 %.3f ms p99 %.3f ms; direct "
            "connect p50 %.3f ms\n",
            percentile(opens, 0.5), percentile(opens, 0.99), percentile(direct_opens, 0.5));

        // The same while 8 uploads keep the session busy.
        std::atomic<bool> loaded_done{false};
        std::vector<std::thread> uploaders;
        for (int i = 0; i < 8; ++i) {
            uploaders.emplace_back([&] {
                while (!loaded_done) {
                    try {
                        // The flag is looked at between uploads, so after loaded_done is set each
                        // thread still finishes its current 256 MiB, and the joins below wait for
                        // that.
                        upload(dest_port, ports.session, 256ull << 20);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "loaded upload failed: %s\n", e.what());
                        // A thread whose upload fails stops adding load, so the figures that
                        // follow come from fewer than 8 uploads. The message on stderr is the sign
                        // of it.
                        return;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The short pause before this lets the uploads get past their handshakes, so the first
        // opens already meet a busy session.
        const auto loaded_opens = open_times(dest_port, ports.session, 300);
        loaded_done = true;
        for (auto& t : uploaders) t.join();
        std::printf(
            "open to first byte with 8 uploads running (300 opens): p50 %.3f ms p99 %.3f ms\n",
            percentile(loaded_opens, 0.5), percentile(loaded_opens, 0.99));

        const auto slow_opens = open_times_slow_reader(dest_port, ports.session, 200, 60.0);
        std::printf(
            "open to first byte beside a stream read at 1 MB/s (%zu opens): p50 %.3f ms p99 "
            "%.3f ms\n",
            slow_opens.size(), percentile(slow_opens, 0.5), percentile(slow_opens, 0.99));

        // As with the other ratios, the weaker direction decides: 0.8 down and 0.6 up is reported
        // as 0.60. The 64-stream ratio is taken against one stream, not against the direct path.
        const double one_ratio =
            std::min(one.down_mb_s / direct.down_mb_s, one.up_mb_s / direct.up_mb_s);
        const double tunnel_ratio =
            std::min(tunnel.down_mb_s / direct.down_mb_s, tunnel.up_mb_s / direct.up_mb_s);
        const double own_ratio =
            std::min(own_bulk.down_mb_s / direct.down_mb_s, own_bulk.up_mb_s / direct.up_mb_s);
        const double many_ratio =
            std::min(many.down_mb_s / one.down_mb_s, many.up_mb_s / one.up_mb_s);
        // The peak since the reset before the 64 streams, so it also covers the later runs, the
        // slow reader among them.
        const double client_peak_mb = process_memory_mb(client, "VmHWM");
        std::printf(
            "RESULT websocket one_stream_ratio=%.2f streams64_ratio=%.2f open_ms_p99_loaded=%.3f "
            "client_cpu_s_per_gb=%.2f peak_rss_mb=%.1f idle_rss_mb_after_burst=%.1f "
            "open_ms_p50_loaded=%.3f open_ms_p50=%.3f open_ms_p99=%.3f tunnel_ratio=%.2f "
            "direct_down_mb_s=%.0f direct_up_mb_s=%.0f session_down_mb_s=%.0f "
            "session_up_mb_s=%.0f tunnel_down_mb_s=%.0f tunnel_up_mb_s=%.0f "
            "streams64_down_mb_s=%.0f streams64_up_mb_s=%.0f direct_cpu_s_per_gb=%.2f "
            "session_cpu_s_per_gb=%.2f tunnel_cpu_s_per_gb=%.2f tunnel_client_cpu_s_per_gb=%.2f "
            "client_only_ratio=%.2f client_only_down_mb_s=%.0f client_only_up_mb_s=%.0f "
            "client_only_cpu_s_per_gb=%.2f client_peak_rss_mb=%.1f client_cpu_vs_reference=%.2f "
            "reference_down_cpu_s_per_gb=%.2f reference_up_cpu_s_per_gb=%.2f "
            "client_down_cpu_s_per_gb=%.2f client_up_cpu_s_per_gb=%.2f "
            "open_ms_p99_slow_reader=%.3f open_ms_p50_slow_reader=%.3f\n",
            one_ratio, many_ratio, percentile(loaded_opens, 0.99), one.client_cpu_s_per_gb,
            many_rss_mb, idle_rss_mb, percentile(loaded_opens, 0.5), percentile(opens, 0.5),
            percentile(opens, 0.99), tunnel_ratio, direct.down_mb_s, direct.up_mb_s, one.down_mb_s,
            one.up_mb_s, tunnel.down_mb_s, tunnel.up_mb_s, many.down_mb_s, many.up_mb_s,
            direct.cpu_s_per_gb, one.cpu_s_per_gb, tunnel.cpu_s_per_gb, tunnel.client_cpu_s_per_gb,
            own_ratio, own_bulk.down_mb_s, own_bulk.up_mb_s, own_bulk.client_cpu_s_per_gb,
            client_peak_mb, cpu_vs_reference, ref.down_cpu_s_per_gb, ref.up_cpu_s_per_gb,
            own.down_cpu_s_per_gb, own.up_cpu_s_per_gb, percentile(slow_opens, 0.99),
            percentile(slow_opens, 0.5));
        // quick_exit need not write out stdio buffers, so without this the RESULT line could be
        // lost when the output goes to a file or pipe.
        std::fflush(stdout);
        // Ended by hand because quick_exit runs no destructors, EndChildren's included. The client
        // goes first, before the servers it is connected to.
        client_child.end();
        ref_child.end();
        own_child.end();
        dest_child.end();
        service_child.end();
        // Detached threads may still be closing: leave without static destructors.
        std::quick_exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_websocket: %s\n", e.what());
        return 1;
    }
}
