#include "client/connect/proxy_manager.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/connect/local_probe.h"
#include "client/connect/proxy_journal.h"
#include "client/platform/process_runner.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/tcp_socket.h"
#include "client/proxy/test_hooks.h"
#include "client/tunnel/per_connection.h"
#include "support/scratch_dir.h"
#include "support/stand_in.h"
#include "support/thread_names.h"

namespace {

using client::ConnectionResult;
using client::platform::MemoryInternetSettings;
using namespace client::proxy;
using ::testing::StartsWith;

// A port nothing listens on (for a moment at least).
int dead_port() { return TcpListener("127.0.0.1", 0, 1).port(); }

bool port_listening(int port) {
    try {
        TcpSocket::connect("127.0.0.1", port, 2.0)->close();
        return true;
    } catch (const ProxyError&) {
        return false;
    }
}

// A loopback server that plays a script on each connection it accepts, one after another.
class ScriptServer {
  public:
    struct Conn {
        TcpSocket& sock;
        std::string received;
        std::string read(std::size_t n) {
            std::string out;
            char buf[4096];
            while (out.size() < n) {
                const auto got = sock.recv(buf, std::min(sizeof buf, n - out.size()));
                if (got == 0) break;
                out.append(buf, got);
            }
            received += out;
            return out;
        }
        std::string read_until(std::string_view end) {
            std::string out;
            while (out.find(end) == std::string::npos) {
                const auto part = read(1);
                if (part.empty()) break;
                out += part;
            }
            return out;
        }
        void write(std::string_view bytes) { sock.sendall(bytes); }
    };
    using Script = std::function<void(Conn&)>;

    explicit ScriptServer(Script script) : script_(std::move(script)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                try {
                    auto sock = listener_.accept(0.02);
                    if (!sock) continue;
                    ++accepted_;
                    Conn conn{*sock, {}};
                    try {
                        script_(conn);
                    } catch (const ProxyError&) {
                        // The peer went away mid-script: that is what some cases test.
                    }
                } catch (...) {
                    return;
                }
            }
        });
    }
    ~ScriptServer() {
        stop_ = true;
        thread_.join();
        listener_.close();
    }
    int port() const { return listener_.port(); }
    int accepted() const { return accepted_; }

  private:
    Script script_;
    TcpListener listener_{"127.0.0.1", 0, 16};
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The in-process stand-in service, with one SOCKS5 user and one tunnel token.
class ProxyManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = test_support::start_stand_in();
        service_->add_socks_user("alice", "s3cret");
        token_ = service_->add_tunnel_token();
        web_ = "127.0.0.1:" + std::to_string(service_->api_port());

        options_.local.socks_port = 0;
        options_.local.http_port = 0;
        options_.local.start_wait = 3;
        options_.local.accept_poll = 0.05;
        options_.local.upstream_timeout = 3;
        options_.local.stream_timeout = 3;
        options_.connectivity_probe = web_;
        client::proxy::test_hooks::set_upstream_probe(web_);
        options_.upstream_probe_timeout = 3;
        options_.ws_probe_timeout = 3;
        options_.session_start_timeout = 3;
        options_.local_connect_timeout = 3;
        options_.local_io_timeout = 3;
        options_.journal_file = scratch_.path() / "proxy-journal.json";
    }

    // The user's own proxy, which every connection must hand back untouched.
    void set_user_proxy(MemoryInternetSettings& s) {
        s.write_dword("ProxyEnable", 1);
        s.write_string("ProxyServer", "http=corp.example:8080");
        s.write_string("ProxyOverride", "*.corp.example");
    }

    ConnectionResult connect_socks(ProxyManager& m, const std::string& password = "s3cret") {
        return m.connect("127.0.0.1", service_->socks_port(), "alice", password);
    }
    ConnectionResult connect_ws(ProxyManager& m, const std::string& token) {
        return m.connect("127.0.0.1", service_->socks_port(), "alice", "s3cret",
                         " " + service_->ws_url() + " ", token);
    }

    std::string curl(std::vector<std::string> args) {
        auto runner = client::platform::make_process_runner();
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "10"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("http://" + web_ + "/connecttest.txt");
        const auto r = runner->run(argv, {.cwd = "", .timeout = std::chrono::seconds(20)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    void TearDown() override { client::proxy::test_hooks::set_upstream_probe(std::nullopt); }

    test_support::ScratchDir scratch_;
    std::unique_ptr<dev_service::Service> service_;
    std::string token_;
    std::string web_;
    ProxyManagerOptions options_;
};

// True once pred holds, polling for up to `tries` × 20 ms.
bool eventually(const std::function<bool()>& pred, int tries = 150) {
    for (int i = 0; i < tries; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

enum class Transport { session, per_connection, socks5 };

class ProxyManagerTransportTest : public ProxyManagerTest,
                                  public ::testing::WithParamInterface<Transport> {};

// The whole road on each transport: curl through both local ports, the system proxy pointed at
// them while connected, and the user's own settings back afterwards.
TEST_P(ProxyManagerTransportTest, ConnectRelaysCurlAndRestoresSettings) {
    if (GetParam() == Transport::per_connection) {
        dev_service::Faults f;
        f.refuse_session = true;
        service_->set_faults(f);
    }
    MemoryInternetSettings settings;
    set_user_proxy(settings);
    const auto before = read_proxy_settings(settings);
    ProxyManager m(settings, options_);

    WS_USE_B64 = WsEncoding::b64;  // left over from another server
    const auto r = GetParam() == Transport::socks5 ? connect_socks(m) : connect_ws(m, token_);
    ASSERT_TRUE(r.success) << r.error;
    // Reset by every connect; the ping and the session then store what this server speaks.
    EXPECT_EQ(WS_USE_B64, GetParam() == Transport::socks5 ? WsEncoding::unset : WsEncoding::plain);
    EXPECT_EQ(r.mode, "proxy");
    EXPECT_TRUE(m.connected);
    EXPECT_EQ(m.session_active(), GetParam() == Transport::session);
    const int socks = m.socks_port(), http = m.http_port();
    EXPECT_EQ(read_proxy_settings(settings),
              (ProxySettings{1, proxy_server_text(socks, http), PROXY_BYPASS}));

    const std::string direct = curl({"--noproxy", "*"});
    ASSERT_FALSE(direct.empty());
    const std::string socks_proxy = "127.0.0.1:" + std::to_string(socks);
    const std::string http_proxy = "http://127.0.0.1:" + std::to_string(http);
    // --noproxy "" keeps a no_proxy from the environment from bypassing the proxy under test.
    EXPECT_EQ(curl({"--noproxy", "", "--socks5-hostname", socks_proxy}), direct);
    EXPECT_EQ(curl({"--noproxy", "", "-x", http_proxy}), direct);
    EXPECT_EQ(curl({"--noproxy", "", "-p", "-x", http_proxy}), direct);  // CONNECT tunnel
    const auto stats = m.get_stats();
    // At least the answers' bodies came back through the relays.
    EXPECT_GE(stats.total_down, static_cast<std::int64_t>(3 * direct.size()));
    EXPECT_GT(stats.total_up, 0);

    EXPECT_TRUE(m.disconnect().success);
    EXPECT_FALSE(m.connected);
    EXPECT_FALSE(m.session_active());
    EXPECT_EQ(read_proxy_settings(settings), before);
    EXPECT_FALSE(port_listening(socks));
    EXPECT_FALSE(port_listening(http));
}

// The relays count exactly the bytes a connection moved past its SOCKS5 exchange, each way, on
// every transport, and the speeds follow while it runs.
TEST_P(ProxyManagerTransportTest, CountsEveryRelayedByteEachWay) {
    if (GetParam() == Transport::per_connection) {
        dev_service::Faults f;
        f.refuse_session = true;
        service_->set_faults(f);
    }
    constexpr std::size_t up = 300'000, down = 700'000;
    // Odd sizes on both sides, so no chunk boundary of either end lines up with a frame.
    ScriptServer destination([&](ScriptServer::Conn& c) {
        c.read(up);
        for (std::size_t sent = 0; sent < down; sent += 7'001)
            c.write(std::string(std::min<std::size_t>(7'001, down - sent), 'd'));
    });
    MemoryInternetSettings settings;
    auto options = options_;
    options.speed_sample = 0;
    ProxyManager m(settings, options);
    EXPECT_EQ(m.get_stats().total_up, 0) << "nothing before the connection";
    const auto r = GetParam() == Transport::socks5 ? connect_socks(m) : connect_ws(m, token_);
    ASSERT_TRUE(r.success) << r.error;
    const auto before = m.get_stats();  // the local probe's own bytes

    auto sock = TcpSocket::connect("127.0.0.1", m.socks_port(), 3.0);
    sock->settimeout(5.0);
    const auto read_exactly = [&](std::size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            const auto got = sock->recv(buf, std::min(sizeof buf, n - out.size()));
            if (got == 0) break;
            out.append(buf, got);
        }
        return out;
    };
    const int port = destination.port();
    sock->sendall(std::string("\x05\x01\x00", 3));
    ASSERT_EQ(read_exactly(2), std::string("\x05\x00", 2));
    sock->sendall(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) +
                  char(port & 0xff));
    ASSERT_EQ(read_exactly(10).substr(0, 2), std::string("\x05\x00", 2));
    for (std::size_t sent = 0; sent < up; sent += 5'003)
        sock->sendall(std::string(std::min<std::size_t>(5'003, up - sent), 'u'));
    ASSERT_EQ(read_exactly(down).size(), down);

    // Every byte is counted before it is passed on, so what arrived is in the totals already.
    const auto during = m.get_stats();
    EXPECT_EQ(during.total_up - before.total_up, static_cast<std::int64_t>(up));
    EXPECT_EQ(during.total_down - before.total_down, static_cast<std::int64_t>(down));
    EXPECT_GT(during.download_speed, 0);
    EXPECT_GT(during.upload_speed, 0);

    sock->close();
    // Quiet again: the speeds fall back to zero and the totals stay.
    EXPECT_TRUE(eventually([&] { return m.get_stats().download_speed == 0; }));
    EXPECT_EQ(m.get_stats().total_up, during.total_up);
    EXPECT_EQ(m.get_stats().total_down, during.total_down);
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(m.get_stats().total_down, 0) << "zeros once disconnected";
}

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    const char* names[] = {"Session", "PerConnection", "Socks5"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Transports, ProxyManagerTransportTest,
                         ::testing::Values(Transport::session, Transport::per_connection,
                                           Transport::socks5),
                         transport_name);

// A user without a server of their own keeps ours, switched off; a second connect must not save
// the client's own settings as the user's.
TEST_F(ProxyManagerTest, ReconnectAndUserWithoutServer) {
    MemoryInternetSettings settings;
    auto options = options_;
    // Fixed ports: the second connect can only bind them once the first one is gone.
    options.local.socks_port = dead_port();
    options.local.http_port = dead_port();
    ProxyManager m(settings, options);
    ASSERT_TRUE(connect_socks(m).success);
    const auto r = connect_socks(m);
    ASSERT_TRUE(r.success) << r.error;
    const auto ours = proxy_server_text(options.local.socks_port, options.local.http_port);
    EXPECT_EQ(read_proxy_settings(settings), (ProxySettings{1, ours, PROXY_BYPASS}));

    // What did not exist before is removed again, not left holding our dead address.
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(read_stored_proxy_settings(settings), StoredProxySettings{});
}

// Every way a connected run ends gives back exactly the state the user had: each value (absent
// ones absent), the LAN and every dial-up/VPN entry. The settings behave as WinINet's do:
// writing the LAN entry rewrites the values behind our back. While connected every entry
// points at us with the whole bypass list.
TEST_F(ProxyManagerTest, EveryWayARunEndsGivesBackTheWholeState) {
    using client::platform::ConnectionProxy;
    const std::string pac = "http://wpad.example/proxy.pac";
    struct User {
        const char* name;
        std::function<void(MemoryInternetSettings&)> set;
    };
    const User users[] = {
        {"fresh key", [](MemoryInternetSettings&) {}},
        {"auto-detection and a PAC address (0x0d)",
         [&](MemoryInternetSettings& s) {
             s.write_connection("", {0x0d, "", "", pac, 1});
             s.write_dword("ProxyEnable", 0);
         }},
        {"own proxy and bypass list",
         [](MemoryInternetSettings& s) {
             s.write_connection("", {0x03, "corp:3128", "*.corp;<local>", "", 0});
         }},
        {"two dial-up/VPN entries of their own",
         [&](MemoryInternetSettings& s) {
             s.write_connection("", {0x09, "", "", "", 1});
             s.add_entry("宽带连接", {0x01, "", "", "", 0});
             s.add_entry("Office VPN", {0x07, "office:8080", "<local>", pac, 0});
             s.delete_value("ProxyServer");  // as if WinINet had never written it
         }},
    };
    enum class End { disconnect, teardown, killed };
    const std::pair<End, const char*> ends[] = {
        {End::disconnect, "disconnect"},
        {End::teardown, "exit or end of session (the manager goes)"},
        {End::killed, "killed, then started again"},
    };
    for (const auto& user : users) {
        for (const auto& [end, end_name] : ends) {
            SCOPED_TRACE(std::string(user.name) + " / " + end_name);
            MemoryInternetSettings settings;
            user.set(settings);
            const auto before = settings.snapshot();
            MemoryInternetSettings after_kill;
            auto options = options_;
            const auto kept_journal = options.journal_file.string() + ".kept";
            {
                ProxyManager m(settings, options);
                ASSERT_TRUE(connect_socks(m).success);
                const auto ours = proxy_server_text(m.socks_port(), m.http_port());
                for (const auto& [name, state] : settings.snapshot().connections)
                    EXPECT_EQ(state, (ConnectionProxy{0x03, ours, PROXY_BYPASS,
                                                      state.autoconfig_url, state.discovery}))
                        << name;
                if (end == End::killed) {
                    // What the next start finds: our settings and the journal.
                    after_kill.load(settings.snapshot());
                    std::filesystem::copy_file(options.journal_file, kept_journal);
                }
                if (end == End::disconnect) {
                    EXPECT_TRUE(m.disconnect().success);
                    EXPECT_EQ(settings.snapshot(), before);
                }
            }
            if (end == End::killed) {
                const auto result = recover_proxy_at_start(after_kill, kept_journal);
                EXPECT_EQ(result.step, StartupProxyStep::restored) << result.message;
                EXPECT_EQ(after_kill.snapshot(), before);
                std::filesystem::remove(kept_journal);
            } else {
                EXPECT_EQ(settings.snapshot(), before);
            }
            EXPECT_FALSE(std::filesystem::exists(options.journal_file));
        }
    }
}

// Resume and network-change events reach the multiplexed session while connected, and only
// then: without a session (SOCKS5 upstream) nothing listens, and disconnect ends the watch.
TEST_F(ProxyManagerTest, NetworkEventsReachTheSessionWhileConnected) {
    struct FakeWatch : client::platform::NetworkWatch {
        explicit FakeWatch(std::atomic<int>& live) : live_(live) { ++live_; }
        ~FakeWatch() override { --live_; }
        std::atomic<int>& live_;
    };
    for (const bool session : {true, false}) {
        SCOPED_TRACE(session ? "session" : "SOCKS5");
        std::atomic<int> live{0}, checks{0};
        std::function<void()> event;
        MemoryInternetSettings settings;
        auto options = options_;
        options.keeper.check = [&] {
            ++checks;
            return true;
        };
        options.watch_network = [&](std::function<void()> changed) {
            event = std::move(changed);
            return std::make_unique<FakeWatch>(live);
        };
        ProxyManager m(settings, options);
        ASSERT_TRUE((session ? connect_ws(m, token_) : connect_socks(m)).success);
        EXPECT_EQ(live, session ? 1 : 0);
        if (session) {
            event();
            EXPECT_TRUE(eventually([&] { return checks == 1; }));
            EXPECT_TRUE(m.session_active());
        }
        EXPECT_TRUE(m.disconnect().success);
        EXPECT_EQ(live, 0);
    }
}

// While connected the journal holds the user's values (a missing one as missing) and our
// server text; a restore that worked removes it.
TEST_F(ProxyManagerTest, JournalLivesExactlyAsLongAsOurSettings) {
    MemoryInternetSettings settings;
    settings.write_dword("ProxyEnable", 1);
    settings.write_string("ProxyServer", "corp-proxy:3128");
    const auto before = read_stored_proxy_settings(settings);
    ProxyManager m(settings, options_);

    ASSERT_TRUE(connect_socks(m).success);
    const auto journal = read_proxy_journal(options_.journal_file);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->saved.values, before);
    EXPECT_EQ(journal->saved.values.override, std::nullopt);
    EXPECT_EQ(journal->server, proxy_server_text(m.socks_port(), m.http_port()));
    EXPECT_GT(journal->pid, 0u);

    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(read_stored_proxy_settings(settings), before);
    EXPECT_FALSE(std::filesystem::exists(options_.journal_file));
}

// No journal, no change of the user's settings.
TEST_F(ProxyManagerTest, UnwritableJournalRefusesToTouchTheSettings) {
    MemoryInternetSettings settings;
    set_user_proxy(settings);
    auto options = options_;
    options.local.socks_port = dead_port();
    std::filesystem::create_directories(options.journal_file);  // a folder where the file goes
    ProxyManager m(settings, options);

    const auto r = connect_socks(m);
    EXPECT_THAT(r.error, StartsWith("无法设置系统代理："));
    EXPECT_EQ(settings.write_count, 3);  // set_user_proxy's own
    EXPECT_FALSE(port_listening(options.local.socks_port));
}

TEST_F(ProxyManagerTest, DisconnectWhenNeverConnectedWritesNothing) {
    MemoryInternetSettings settings;
    ProxyManager m(settings, options_);
    const auto r = m.disconnect();
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(settings.write_count, 0);
    EXPECT_EQ(settings.notify_count, 0);
}

// The stand-in's tunnel endpoint goes down and comes back, as in a server restart: without any
// call from outside, the session is replaced and carries new connections again.
TEST_F(ProxyManagerTest, TheSessionHealsAfterTheTunnelEndpointRestarts) {
    MemoryInternetSettings settings;
    auto options = options_;
    options.keeper.first_delay = 0.05;
    options.keeper.max_delay = 0.2;
    ProxyManager m(settings, options);
    ASSERT_TRUE(connect_ws(m, token_).success);
    ASSERT_EQ(m.session_health(), SessionHealth::up);
    const std::string http_proxy = "http://127.0.0.1:" + std::to_string(m.http_port());
    const std::string socks_proxy = "127.0.0.1:" + std::to_string(m.socks_port());
    const std::string direct = curl({"--noproxy", "*"});

    service_->stop_tunnel();
    ASSERT_TRUE(eventually([&] { return m.session_health() == SessionHealth::healing; }));
    EXPECT_TRUE(m.connected);
    service_->restart_tunnel();
    // Within 3 s of the endpoint's return.
    ASSERT_TRUE(eventually([&] { return m.session_health() == SessionHealth::up; }));
    const int websockets = service_->tunnel_connections();
    EXPECT_EQ(curl({"--noproxy", "", "-x", http_proxy}), direct);
    EXPECT_EQ(curl({"--noproxy", "", "--socks5-hostname", socks_proxy}), direct);
    EXPECT_EQ(service_->tunnel_connections(), websockets) << "both rode the new session";
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(m.session_health(), SessionHealth::none);
}

// While no session is up, new connections take a tunnel of their own where the server offers
// one, and fail at once with the usual reply where it does not (a wait for an open in the ended
// session would outlast curl's limit). A disconnect then ends the healing on the spot.
TEST_F(ProxyManagerTest, WhileHealingConnectionsTakeATunnelEachOrFailAtOnce) {
    MemoryInternetSettings settings;
    set_user_proxy(settings);
    const auto before = read_proxy_settings(settings);
    auto options = options_;
    options.keeper.first_delay = 0.05;
    options.keeper.max_delay = 0.2;
    options.local.stream_timeout = 60;
    ProxyManager m(settings, options);
    ASSERT_TRUE(connect_ws(m, token_).success);
    const std::string http_proxy = "http://127.0.0.1:" + std::to_string(m.http_port());
    const auto status_through_proxy = [&] {
        return curl({"--noproxy", "", "-x", http_proxy, "-o", "/dev/null", "-w", "%{http_code}"});
    };

    dev_service::Faults f;
    f.refuse_session = true;  // from now on only tunnels of their own
    service_->set_faults(f);
    service_->stop_tunnel();
    ASSERT_TRUE(eventually([&] { return m.session_health() == SessionHealth::healing; }));
    EXPECT_EQ(status_through_proxy(), "502");

    service_->restart_tunnel();
    EXPECT_EQ(status_through_proxy(), "200");
    EXPECT_EQ(curl({"--noproxy", "", "-p", "-x", http_proxy}), curl({"--noproxy", "*"}));
    EXPECT_EQ(m.session_health(), SessionHealth::healing);

    const int socks = m.socks_port();
    EXPECT_TRUE(m.disconnect().success);
    // Within the attempt's own time-out even when the stop finds it just before its first step.
    EXPECT_TRUE(
        eventually([] { return test_support::count_threads_named("session-keeper") == 0; }, 500));
    EXPECT_EQ(read_proxy_settings(settings), before);
    EXPECT_FALSE(port_listening(socks));
}

// Every failed connect: its text, nothing left listening or open, the registry untouched.
TEST_F(ProxyManagerTest, FailedConnectLeavesNothingBehind) {
    std::optional<TcpListener> taken;
    // A web host that accepts and never answers, so the probe's stream stays open server-side
    // until the session that carries it is stopped.
    ScriptServer silent([](ScriptServer::Conn& c) {
        c.sock.settimeout(5.0);
        c.read(1 << 20);
    });
    struct Case {
        const char* name;
        std::function<void(ProxyManagerOptions&)> setup;
        std::function<ConnectionResult(ProxyManager&)> run;
        std::function<void(const std::string&)> check;
    };
    const auto none = [](ProxyManagerOptions&) {};
    const Case cases[] = {
        {"ping probe refused", none, [&](ProxyManager& m) { return connect_ws(m, "wrong-token"); },
         [&](const std::string& e) {
             EXPECT_THAT(e, StartsWith("代理隧道 127.0.0.1:" + std::to_string(service_->ws_port()) +
                                       " 不可用："));
         }},
        {"wrong password", none, [&](ProxyManager& m) { return connect_socks(m, "wrong"); },
         [&](const std::string& e) { EXPECT_EQ(e, "远程代理认证失败，请重新登录后再试"); }},
        {"http port taken",
         [&](ProxyManagerOptions& o) {
             taken.emplace("127.0.0.1", 0, 1);
             o.local.http_port = taken->port();
         },
         [&](ProxyManager& m) { return connect_socks(m); },
         [&](const std::string& e) {
             EXPECT_EQ(e, "本地代理启动失败：本地端口 " + std::to_string(taken->port()) +
                              " 已被其他程序占用，请关闭占用该端口的程序后重试");
         }},
        {"local probe times out over the session",
         [&](ProxyManagerOptions& o) {
             o.connectivity_probe = "127.0.0.1:" + std::to_string(silent.port());
             o.local_io_timeout = 0.5;
         },
         [&](ProxyManager& m) { return connect_ws(m, token_); },
         [&](const std::string& e) { EXPECT_EQ(e, "timed out"); }},
        {"local probe refused over socks5",
         [&](ProxyManagerOptions& o) {
             o.connectivity_probe = "127.0.0.1:" + std::to_string(dead_port());
         },
         [&](ProxyManager& m) { return connect_socks(m); },
         [&](const std::string& e) { EXPECT_EQ(e, "SOCKS 隧道建立失败(1)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = options_;
        options.local.socks_port = dead_port();  // fixed, so we can tell it is closed again
        c.setup(options);
        MemoryInternetSettings settings;
        set_user_proxy(settings);
        const int writes = settings.write_count;
        ProxyManager m(settings, options);

        const auto r = c.run(m);
        EXPECT_FALSE(r.success);
        c.check(r.error);
        EXPECT_FALSE(m.connected);
        EXPECT_FALSE(m.session_active());
        EXPECT_FALSE(port_listening(options.local.socks_port));
        EXPECT_EQ(settings.write_count, writes);
        EXPECT_TRUE(eventually([&] { return service_->open_tunnel_streams() == 0; }));
        EXPECT_TRUE(m.disconnect().success);
        EXPECT_EQ(settings.write_count, writes);
        taken.reset();
    }
}

// Refusals a retry cannot cure cost exactly one attempt.
TEST_F(ProxyManagerTest, AuthRefusalIsNotProbedTwice) {
    ScriptServer upstream([](ScriptServer::Conn& c) {
        c.read(3);
        c.write(std::string("\x05\x02", 2));
        c.read(2 + 5 + 1 + 5);  // 01, "alice", "wrong"
        c.write(std::string("\x01\x01", 2));
    });
    MemoryInternetSettings settings;
    ProxyManager m(settings, options_);
    const auto r = m.connect("127.0.0.1", upstream.port(), "alice", "wrong");
    EXPECT_EQ(r.error, "远程代理认证失败，请重新登录后再试");
    EXPECT_EQ(upstream.accepted(), 1);
    EXPECT_EQ(m.socks_port(), 0);
    EXPECT_EQ(settings.write_count, 0);
}

// A failed registry write stops the listeners, and the next disconnect still puts the user's
// settings back over the half-written change.
TEST_F(ProxyManagerTest, RegistryFailureKeepsSavedSettings) {
    MemoryInternetSettings settings;
    set_user_proxy(settings);
    const auto before = read_proxy_settings(settings);
    auto options = options_;
    options.local.socks_port = dead_port();
    ProxyManager m(settings, options);

    settings.fail_write = true;
    const auto r = connect_socks(m);
    EXPECT_EQ(r.error, "无法设置系统代理：cannot write settings");
    EXPECT_FALSE(m.connected);
    EXPECT_FALSE(port_listening(options.local.socks_port));

    settings.fail_write = false;
    settings.write_string("ProxyServer", "half-written");
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(read_proxy_settings(settings), before);
}

// Settings that take the switch but refuse the texts (the next `fail_texts` writes of them,
// every one when negative).
class TextsFailSettings : public MemoryInternetSettings {
  public:
    void write_string(const std::string& name, const std::string& value) override {
        if (fail_texts != 0) {
            if (fail_texts > 0) --fail_texts;
            throw client::platform::SettingsError("text refused");
        }
        MemoryInternetSettings::write_string(name, value);
    }
    int fail_texts = 0;
};

// A half-written system proxy is put back at once; the listeners are gone either way.
TEST_F(ProxyManagerTest, HalfWrittenRegistryIsRestoredAtOnce) {
    TextsFailSettings settings;
    set_user_proxy(settings);
    settings.write_dword("ProxyEnable", 0);  // the switch is what a half-written change flips
    const auto before = read_proxy_settings(settings);
    auto options = options_;
    options.local.socks_port = dead_port();
    ProxyManager m(settings, options);

    settings.fail_texts = 1;
    EXPECT_EQ(connect_socks(m).error, "无法设置系统代理：text refused");
    EXPECT_EQ(read_proxy_settings(settings), before);
    EXPECT_FALSE(port_listening(options.local.socks_port));
    const int writes = settings.write_count;
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(settings.write_count, writes);
}

TEST_F(ProxyManagerTest, DisconnectFallsBackToSwitchingOff) {
    TextsFailSettings settings;
    set_user_proxy(settings);
    const auto before = read_proxy_settings(settings);
    ProxyManager m(settings, options_);

    // Neither write works: the caller hears it (connect too), and the saved settings survive
    // for a retry.
    ASSERT_TRUE(connect_socks(m).success);
    settings.fail_write = true;
    EXPECT_THROW(m.disconnect(), ProxyError);
    EXPECT_TRUE(m.connected);
    EXPECT_THROW(connect_socks(m), ProxyError);
    settings.fail_write = false;
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(read_proxy_settings(settings), before);

    // Restoring fails at the server text: at least our proxy goes off.
    ASSERT_TRUE(connect_socks(m).success);
    settings.fail_texts = -1;
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_FALSE(m.connected);
    EXPECT_EQ(read_proxy_settings(settings).enable, 0u);

    // The journal keeps the user's values; the next connection saves those, not our
    // switched-off leftovers, and its disconnect finally restores them.
    EXPECT_EQ(read_proxy_journal(options_.journal_file)->saved.values,
              (StoredProxySettings{1u, "http=corp.example:8080", "*.corp.example", std::nullopt}));
    settings.fail_texts = 0;
    ASSERT_TRUE(connect_socks(m).success);
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(read_proxy_settings(settings), before);
    EXPECT_FALSE(std::filesystem::exists(options_.journal_file));
}

// What the guard hears: armed once the journal and our settings are in place, disarmed only
// once the user's settings are back and the journal is gone.
struct RecordingWatch : client::guard::ProxyWatch {
    void armed() noexcept override { events += exists() ? "A" : "a"; }
    void disarmed() noexcept override { events += exists() ? "D" : "d"; }
    bool exists() const { return std::filesystem::exists(journal); }
    std::filesystem::path journal;
    std::string events;
};

TEST_F(ProxyManagerTest, TheWatchFollowsTheJournal) {
    TextsFailSettings settings;
    set_user_proxy(settings);
    auto watch = std::make_shared<RecordingWatch>();
    watch->journal = options_.journal_file;
    auto options = options_;
    options.watch = watch;
    ProxyManager m(settings, options);

    EXPECT_FALSE(connect_socks(m, "wrong").success);
    EXPECT_EQ(watch->events, "");
    ASSERT_TRUE(connect_socks(m).success);
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(watch->events, "Ad");
    // A restore that failed keeps the journal, and the guard with it.
    ASSERT_TRUE(connect_socks(m).success);
    settings.fail_texts = -1;
    EXPECT_TRUE(m.disconnect().success);
    EXPECT_EQ(watch->events, "AdA");
}

// The local probe's own texts, against a scripted SOCKS5 listener.
TEST(LocalProbe, FailureTexts) {
    const std::string ok_hello("\x05\x00", 2);
    const std::string ok_reply("\x05\x00\x00\x01\0\0\0\0\0\0", 10);
    struct Case {
        const char* name;
        ScriptServer::Script script;
        const char* error;  // nullptr: passes
    };
    const auto serve = [](std::string hello, std::string reply, std::string page) {
        return [=](ScriptServer::Conn& c) {
            c.read(3);
            c.write(hello);
            if (hello != std::string("\x05\x00", 2)) return;
            c.read(5 + 9 + 2);  // header, length, "127.0.0.1"... sized for the target below
            c.write(reply);
            if (reply[1] != 0) return;
            c.read_until("\r\n\r\n");
            c.write(page);
        };
    };
    const Case cases[] = {
        {"page", serve(ok_hello, ok_reply, "HTTP/1.1 200 OK\r\n\r\nok"), nullptr},
        {"microsoft", serve(ok_hello, ok_reply, "Microsoft Connect Test"), nullptr},
        {"domain bound address",
         serve(ok_hello,
               std::string("\x05\x00\x00\x03\x03"
                           "abc\0\x50",
                           10) +
                   "",
               "HTTP/1.0 200"),
         nullptr},
        {"auth wanted", serve(std::string("\x05\x02", 2), "", ""), "本地 SOCKS 代理无响应"},
        {"refused", serve(ok_hello, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10), ""),
         "SOCKS 隧道建立失败(5)"},
        {"no page", serve(ok_hello, ok_reply, "HTTP/1.1 404 Not Found\r\n\r\n"),
         "SOCKS 代理未返回有效网页数据"},
        {"closed early", [](ScriptServer::Conn& c) { c.read(3); }, "连接中断"},
        {"silent",
         [](ScriptServer::Conn& c) {
             c.read(3), std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         },
         "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        LocalProbeOptions o;
        o.socks_port = server.port();
        o.target = parse_probe_target("127.0.0.1:8811");
        // Room for a loaded machine (the Wine run), well below the silent case's pause.
        o.io_timeout = 1.0;
        if (c.error) {
            try {
                probe_local_socks(o);
                ADD_FAILURE() << "no error";
            } catch (const ProxyError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_NO_THROW(probe_local_socks(o));
        }
    }
}

TEST(LocalProbe, SendsRequestByName) {
    std::string request;
    {
        ScriptServer server([&](ScriptServer::Conn& c) {
            c.read(3);
            c.write(std::string("\x05\x00", 2));
            c.read(4 + 1 + 10 + 2);
            c.write(std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
            c.read_until("\r\n\r\n");
            request = c.received;
            c.write("HTTP/1.1 200 OK\r\n\r\n");
        });
        LocalProbeOptions o;
        o.socks_port = server.port();
        o.target = parse_probe_target("probe.test");
        probe_local_socks(o);
    }  // the server's thread has ended here
    EXPECT_EQ(request, std::string("\x05\x01\x00"
                                   "\x05\x01\x00\x03\x0a"
                                   "probe.test\x00\x50",
                                   3 + 5 + 10 + 2) +
                           "GET /connecttest.txt HTTP/1.1\r\nHost: probe.test\r\n"
                           "Connection: close\r\n\r\n");
}

TEST(LocalProbe, TargetParsing) {
    EXPECT_EQ(parse_probe_target("www.msftconnecttest.com").port, 80);
    const auto t = parse_probe_target("127.0.0.1:8811");
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.port, 8811);
    EXPECT_EQ(parse_probe_target("[::1]:81").host, "::1");
    for (const char* bad :
         {"", "host:", "host:0", "host:65536", "host:8x", ":80", "[::1", "[::1]x"})
        EXPECT_THROW(parse_probe_target(bad), ProxyError) << bad;
}

}  // namespace
