// The data path as a program sees it: programs that stop reading hold up nobody, broken
// streams end in a reset and clean ones in end of stream, half-closes cross every upstream,
// and a stopped proxy leaves no connection running.
#include <chrono>
#include <thread>

#include "client/tunnel/test_util.h"
#include "e2e_support.h"

namespace client::proxy {
namespace {

using namespace ws_e2e;
using Clock = std::chrono::steady_clock;

// Sends without end until the connection goes.
void endless(proxy_test::TcpSocket& s) {
    const std::string block(256 * 1024, 'd');
    for (;;) s.sendall(block);
}

// How a read of a program's connection ended.
enum class End { data, eof, reset, timeout };

#ifdef _WIN32
// Wine passes an abortive close on to the peer as a plain end of stream (Windows itself sends
// the reset), and shows no send queue.
constexpr bool UNDER_WINE = true;
#else
constexpr bool UNDER_WINE = false;
#endif

// A reset where the platform shows one.
bool is_cut(End end) { return end == End::reset || (UNDER_WINE && end == End::eof); }

End read_end(StreamSocket& s, double limit) {
    s.settimeout(limit);
    char buf[65536];
    try {
        for (;;) {
            if (s.recv(buf, sizeof buf) == 0) return End::eof;
        }
    } catch (const ProxyError& e) {
        return e.timeout_mark() ? End::timeout : End::reset;
    }
}

// An echo round trip, within limit seconds.
bool answers_within(StreamSocket& s, const std::string& text, double limit) {
    s.settimeout(limit);
    try {
        s.sendall(text);
        return recv_exactly(s, text.size()) == text;
    } catch (const ProxyError&) {
        return false;
    }
}

WsOptions small_budgets() {
    WsOptions o = ws_test::quick();
    o.session_recv_budget = 1 << 20;
    o.stream_window = 128 * 1024;
    o.stuck_after = 0.2;
    return o;
}

class DataPath : public WsE2E {
  protected:
    // The stand-in's session without credit and "end", as an older service runs it; and one
    // that ends its WebSocket after so many bytes.
    void set_faults(bool plain, std::int64_t close_after_bytes = 0) {
        dev_service::Faults faults;
        faults.session_plain = plain;
        faults.close_ws_after_bytes = close_after_bytes;
        service_->set_faults(faults);
    }

    std::unique_ptr<LocalProxy> socks_upstream_proxy() {
        service_->add_socks_user("u", "p");
        LocalProxyOptions o;
        o.socks_port = 0;
        o.http_port = 0;
        o.accept_poll = 0.05;
        o.upstream_timeout = 5.0;
        auto p = std::make_unique<LocalProxy>("127.0.0.1", service_->socks_port(), "u", "p",
                                              std::nullopt, std::nullopt, nullptr, o);
        p->start();
        EXPECT_EQ(p->error(), std::nullopt);
        return p;
    }

    // The proxy of one upstream mode; `session` holds the session it relays through, if any.
    std::unique_ptr<LocalProxy> proxy_for(const std::string& mode,
                                          std::shared_ptr<WsSession>& session) {
        if (mode == "session") {
            session = std::make_shared<WsSession>(service_->ws_url(), token_, ws_test::quick());
            session->start(5.0);
            return make_proxy(session);
        }
        if (mode == "per-connection tunnel") return make_proxy(nullptr);
        return socks_upstream_proxy();
    }
};

// Programs that stop reading an endless download, started together, with and without credit:
// an existing stream still answers and a new one opens within 0.5 s. With credit they keep
// their streams and their bytes; without, they are reset once the budget is full.
TEST_F(DataPath, ProgramsThatStopReadingHoldUpNobody) {
    proxy_test::LoopbackPeer source(endless);
    EchoPeer echo;
    for (const bool credit : {true, false}) {
        for (const int stopped : {1, 3, 10}) {
            SCOPED_TRACE(testing::Message() << "credit " << credit << ", " << stopped);
            set_faults(!credit);
            WsSession session(service_->ws_url(), token_, small_budgets());
            session.start(5.0);
            auto existing = session.open_stream("127.0.0.1", echo.port(), 5.0);
            ASSERT_TRUE(answers_within(*existing, "before", 5.0));
            std::vector<std::unique_ptr<StreamSocket>> paused;
            for (int i = 0; i < stopped; ++i) {
                SCOPED_TRACE(i);
                ASSERT_NO_THROW(
                    paused.push_back(session.open_stream("127.0.0.1", source.port(), 5.0)))
                    << session.received_unread() << " unread, " << session.stream_entries();
            }
            // Time for their bytes to pile up: the budget fills many times over.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(answers_within(*existing, "still answering", 0.5));
            std::unique_ptr<StreamSocket> fresh;
            ASSERT_NO_THROW(fresh = session.open_stream("127.0.0.1", echo.port(), 0.5));
            EXPECT_TRUE(answers_within(*fresh, "new", 0.5));
            EXPECT_FALSE(session.over());
            if (credit) {
                // Each kept at most its window, and it is all there to read.
                EXPECT_LE(session.received_unread(), stopped * 2 * small_budgets().stream_window);
                char one[1];
                for (auto& p : paused) EXPECT_EQ(p->recv(one, 1), 1u);
            } else {
                for (auto& p : paused) EXPECT_EQ(read_end(*p, 5.0), End::reset);  // in-process
            }
            session.stop();
        }
    }
    set_faults(false);
}

// A download read at 1 MB/s, as a playing video is, beside new streams that each open and
// answer within 0.5 s; the download keeps its bytes.
TEST_F(DataPath, ASlowReaderDelaysNoNewStream) {
    proxy_test::LoopbackPeer source(endless);
    EchoPeer echo;
    WsSession session(service_->ws_url(), token_, small_budgets());
    session.start(5.0);
    auto video = session.open_stream("127.0.0.1", source.port());
    std::atomic<bool> done{false};
    std::atomic<std::size_t> watched{0};
    std::thread player([&] {
        char buf[16384];
        auto next = Clock::now();
        try {
            while (!done) {
                watched += video->recv(buf, sizeof buf);
                next += std::chrono::microseconds(16384);
                std::this_thread::sleep_until(next);
            }
        } catch (const ProxyError&) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto start = Clock::now();
        auto s = session.open_stream("127.0.0.1", echo.port(), 0.5);
        EXPECT_TRUE(answers_within(*s, "hello", 0.5));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    }
    done = true;
    player.join();
    EXPECT_GT(watched.load(), 0u);
    EXPECT_FALSE(session.over());
    session.stop();
}

// Every way a relayed stream can break reaches the program as a reset, never as end of stream;
// a clean end stays one.
TEST_F(DataPath, BrokenStreamsReachTheProgramAsAReset) {
    proxy_test::LoopbackPeer source(endless);
    // Only once the program is through: a reset before the service has seen its connect
    // would refuse the open instead.
    proxy_test::LoopbackPeer resetting([](proxy_test::TcpSocket& s) {
        char go;
        if (s.recv(&go, 1) != 1) return;
        s.sendall(std::string(100000, 'r'));
        s.reset();
    });
    proxy_test::LoopbackPeer finishing(
        [](proxy_test::TcpSocket& s) { s.sendall(std::string(100000, 'f')); });
    struct Case {
        const char* name;
        int port;
        bool lose_session;
        bool credit;
        bool read;
        End expected;
    } cases[] = {
        {"session lost", source.port(), true, true, true, End::reset},
        {"destination reset", resetting.port(), false, true, true, End::reset},
        {"stream cut as stuck", source.port(), false, false, false, End::reset},
        {"clean end", finishing.port(), false, true, true, End::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_faults(!c.credit);
        auto session = std::make_shared<WsSession>(service_->ws_url(), token_, small_budgets());
        session->start(5.0);
        auto proxy = make_proxy(session);
        auto program = socks_connect(proxy->socks_port(), c.port);
        if (c.port == resetting.port()) program->sendall("g");
        ASSERT_EQ(recv_exactly(*program, 1).size(), 1u);
        // The service goes away under the session, mid-download.
        if (c.lose_session) service_->stop_tunnel();
        if (!c.read) std::this_thread::sleep_for(std::chrono::seconds(1));
        const End end = read_end(*program, 10.0);
        if (c.expected == End::reset) {
            EXPECT_TRUE(is_cut(end)) << static_cast<int>(end);
        } else {
            EXPECT_EQ(end, c.expected);
        }
        proxy->stop();
        session->stop();
        if (c.lose_session) service_->restart_tunnel();
    }
    set_faults(false);
}

// A request, then the program's half-close; the destination answers only after that end.
TEST_F(DataPath, AHalfCloseCrossesEveryUpstream) {
    proxy_test::LoopbackPeer after_eof([](proxy_test::TcpSocket& s) {
        std::string request;
        char buf[4096];
        while (std::size_t n = s.recv(buf, sizeof buf)) request.append(buf, n);
        s.sendall("answer to " + request);
    });
    for (const char* mode : {"socks5 upstream", "per-connection tunnel", "session"}) {
        SCOPED_TRACE(mode);
        std::shared_ptr<WsSession> session;
        auto proxy = proxy_for(mode, session);
        auto program = socks_connect(proxy->socks_port(), after_eof.port());
        program->sendall("the request");
        program->shutdown_write();
        program->settimeout(5.0);
        EXPECT_EQ(recv_exactly(*program, 21), "answer to the request");
        EXPECT_EQ(read_end(*program, 5.0), End::eof);
        proxy->stop();
        if (session) session->stop();
    }
}

// Passes bytes to the stand-in's tunnel port at rate bytes a second, and back at full speed.
class SlowUplink {
  public:
    SlowUplink(int to_port, double rate)
        : to_port_(to_port), rate_(rate), listener_("127.0.0.1", 0, 8) {
        acceptor_ = std::thread([this] {
            proxy_test::accept_until(listener_, stop_, [this](std::unique_ptr<TcpSocket> in) {
                std::shared_ptr<TcpSocket> client(std::move(in));
                std::shared_ptr<TcpSocket> server =
                    proxy_test::TcpSocket::connect("127.0.0.1", to_port_, 5.0);
                std::lock_guard lock(mutex_);
                ends_.push_back(client);
                ends_.push_back(server);
                workers_.emplace_back([this, client, server] { pass(*client, *server, rate_); });
                workers_.emplace_back([client, server] { pass(*server, *client, 0); });
            });
        });
    }
    ~SlowUplink() {
        stop_ = true;
        acceptor_.join();
        for (auto& e : ends_) e->close();
        for (auto& w : workers_) w.join();
    }
    int port() const { return listener_.port(); }

  private:
    static void pass(TcpSocket& from, TcpSocket& to, double rate) {
        // Whole segments at a time: smaller reads keep the sender's window shut and stall it
        // on the kernel's probe timer, which no real uplink does.
        std::vector<char> buffer(65536);
        char* buf = buffer.data();
        auto next = Clock::now();
        try {
            while (std::size_t n = from.recv(buf, buffer.size())) {
                to.sendall(std::string_view(buf, n));
                if (rate > 0) {
                    next += std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(n / rate));
                    std::this_thread::sleep_until(next);
                }
            }
        } catch (const ProxyError&) {
        }
        to.close();
    }

    int to_port_;
    double rate_;
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<TcpSocket>> ends_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// An upload over a 1 MB/s uplink with a liveness limit of 0.5 s: every write moves bytes, so
// the session stays up and every byte arrives.
TEST_F(DataPath, ASlowUplinkThatMovesBytesKeepsTheSession) {
    if (UNDER_WINE) GTEST_SKIP() << "the send queue's drain is not visible under Wine";
    constexpr std::size_t upload = 8 << 20;
    proxy_test::LoopbackPeer sink([](proxy_test::TcpSocket& s) {
        s.settimeout(60.0);
        std::string got;
        char buf[65536];
        while (got.size() < upload) {
            const std::size_t n = s.recv(buf, sizeof buf);
            if (n == 0) break;
            got.append(buf, n);
        }
        s.sendall(got == pattern(upload) ? "all" : "bad");
    });
    const std::string url = service_->ws_url();
    const int ws_port = std::stoi(url.substr(url.rfind(':') + 1));
    SlowUplink uplink(ws_port, 1e6);
    WsOptions o = ws_test::quick();
    o.idle_timeout = 0.5;
    o.read_wait = 60.0;
    WsSession session("ws://127.0.0.1:" + std::to_string(uplink.port()) + "/tunnel", token_, o);
    session.start(5.0);
    auto s = session.open_stream("127.0.0.1", sink.port());
    s->sendall(pattern(upload));
    std::string answer;
    EXPECT_NO_THROW(answer = recv_exactly(*s, 3)) << "session over: " << session.over();
    EXPECT_EQ(answer, "all");
    EXPECT_FALSE(session.over());
    session.stop();
}

// Stopping the proxy (a disconnect) ends every relayed connection of every mode within 1 s.
TEST_F(DataPath, StopEndsEveryRelayedConnectionWithinASecond) {
    EchoPeer echo;
    for (const char* mode : {"socks5 upstream", "per-connection tunnel", "session"}) {
        SCOPED_TRACE(mode);
        std::shared_ptr<WsSession> session;
        auto proxy = proxy_for(mode, session);
        auto program = socks_connect(proxy->socks_port(), echo.port());
        ASSERT_TRUE(answers_within(*program, "ping", 5.0));
        proxy->stop();
        EXPECT_TRUE(is_cut(read_end(*program, 1.0)));
        if (session) session->stop();
    }
}

// A connection whose tunnel is still opening when the proxy stops is cut as soon as the tunnel
// is up, not relayed on.
TEST_F(DataPath, StopAlsoCutsAConnectionStillOpening) {
    EchoPeer echo;
    dev_service::Faults slow;
    slow.delay_open_ms = 400;
    service_->set_faults(slow);
    auto proxy = make_proxy(nullptr);
    auto program = TcpSocket::connect("127.0.0.1", proxy->socks_port(), 5.0);
    std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    request += static_cast<char>(echo.port() >> 8);
    request += static_cast<char>(echo.port() & 0xFF);
    program->sendall(request);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    proxy->stop();
    EXPECT_TRUE(is_cut(read_end(*program, 3.0)));
    service_->set_faults({});
}

}  // namespace
}  // namespace client::proxy
