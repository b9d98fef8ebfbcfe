// Real clients through the local proxies, the WebSocket session or per-connection tunnels and
// the stand-in's tunnel endpoint to loopback destinations.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <thread>

#include "client/proxy/http_handler.h"
#include "client/proxy/local_proxy.h"
#include "client/proxy/loopback_peer.h"
#include "client/tunnel/per_connection.h"
#include "client/tunnel/session.h"
#include "dev_service.h"
#include "e2e_support.h"

namespace client::proxy {
namespace {

using proxy_test::LoopbackPeer;
using proxy_test::run_command;
using proxy_test::TcpListener;
using proxy_test::TcpSocket;
using ws_e2e::EchoPeer;
using ws_e2e::pattern;
using ws_e2e::sha256;
using ws_e2e::WsE2E;

// GET: the body named by the path's length ("/bytes/N"); POST: the request body back.
LoopbackPeer::Script body_server() {
    return [](TcpSocket& s) {
        std::string head = recv_headers(s, 1 << 20);
        const auto end = head.find("\r\n\r\n");
        // A head without its blank line gets no answer.
        if (end == std::string::npos) return;
        // Reading the head can also bring in the start of the body; those bytes count towards
        // Content-Length.
        std::string body = head.substr(end + 4);
        head.resize(end);
        std::string answer;
        if (head.rfind("POST", 0) == 0) {
            const auto at = head.find("Content-Length: ");
            const std::size_t length = std::stoul(head.substr(at + 16));
            char buf[65536];
            while (body.size() < length) {
                const std::size_t n = s.recv(buf, sizeof buf);
                // An upload that ends early is left unanswered, so the client sees a failure
                // instead of a shortened echo.
                if (n == 0) return;
                body.append(buf, n);
            }
            answer = body;
        } else {
            const auto at = head.find("/bytes/");
            // The number starts 7 characters on, after "/bytes/", and stoul stops at the blank
            // behind it. Searching for the marker works whether the request line holds a path or a
            // full URL.
            answer = pattern(std::stoul(head.substr(at + 7)));
        }
        s.sendall("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                  "\r\nConnection: close\r\n\r\n" + answer);
    };
}

// Four modes, three ways for curl to reach the proxy, and a download and an upload for each make
// 24 transfers. The download is 1 MiB and the upload 700,000 bytes, so both span many reads.
TEST_F(WsE2E, CurlThroughSessionAndTunnelsInBothEncodings) {
    LoopbackPeer dest(body_server());
    const std::string base = "http://127.0.0.1:" + std::to_string(dest.port());
    const std::string upload = pattern(700000, 3);
    // One file per process: other builds may run this test at the same time.
    const std::string upload_file =
        ::testing::TempDir() + "ws_e2e_upload_" + std::to_string(::getpid()) + ".bin";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl opens it.
    std::ofstream(upload_file, std::ios::binary) << upload;

    struct Mode {
        const char* name;
        bool session;
        bool b64;
    } modes[] = {{"session binary", true, false},
                 {"session base64", true, true},
                 {"tunnel plain", false, false},
                 {"tunnel base64", false, true}};
    for (const auto& mode : modes) {
        // The previous round left its encoding remembered, which would decide what this one tries
        // first.
        WS_USE_B64 = WsEncoding::unset;
        dev_service::Faults faults;
        faults.session_b64_only = mode.b64;
        service_->set_faults(faults);
        std::shared_ptr<WsSession> session;
        if (mode.session) {
            session = std::make_shared<WsSession>(service_->ws_url(), token_);
            session->start(5.0);
            // The client is not told which encoding to use; it has to find out while starting the
            // session.
            EXPECT_EQ(session->use_b64(), mode.b64) << mode.name;
        } else if (mode.b64) {
            // The remembered encoding is tried first.
            WS_USE_B64 = WsEncoding::b64;
        }
        auto proxy = make_proxy(session);
        const std::string socks =
            "--socks5-hostname 127.0.0.1:" + std::to_string(proxy->socks_port());
        const std::string http = "-x http://127.0.0.1:" + std::to_string(proxy->http_port());
        const std::string download = pattern(1 << 20);
        // Plain -x makes curl send the request to the proxy with the full URL, while --proxytunnel
        // makes it open a CONNECT tunnel first, so both paths of the HTTP proxy are used.
        for (const std::string& via : {socks, http, http + " --proxytunnel"}) {
            const std::string curl = "curl -sS --max-time 20 " + via + " ";
            auto got = run_command(curl + base + "/bytes/" + std::to_string(download.size()));
            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print a megabyte of data on
            // failure.
            EXPECT_TRUE(got.out == download)
                << mode.name << " " << via << " got " << got.out.size();
            got = run_command(curl + "--data-binary @" + upload_file + " " + base + "/up");
            EXPECT_TRUE(got.out == upload) << mode.name << " " << via << " got " << got.out.size();
        }
        // The proxy goes before the session, because its relays use the session's streams.
        proxy->stop();
        if (session) {
            session->stop();
            // The relays close their streams as they notice the end.
            for (int i = 0; i < 200 && session->stream_entries() > 0; ++i) {
                // At most 200 * 10 ms = 2 s in total.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(session->stream_entries(), 0u) << mode.name;
        }
        // Sessions and single tunnels share this memory, so after either kind it must hold the
        // encoding that worked.
        EXPECT_EQ(WS_USE_B64, mode.b64 ? WsEncoding::b64 : WsEncoding::plain) << mode.name;
    }
    std::remove(upload_file.c_str());
}

TEST_F(WsE2E, RefusalsFromTheService) {
    const std::string endpoint = "127.0.0.1:" + std::to_string(service_->ws_port());
    // Turns the outcome into a string, so success can be compared like a failure. Exceptions other
    // than ProxyError are not caught and fail the test.
    auto text = [](const std::function<void()>& fn) -> std::string {
        try {
            fn();
        } catch (const ProxyError& e) {
            return e.what();
        }
        return "(no error)";
    };
    // The probe puts the endpoint in front of the reason; the same refusal from a session's start,
    // further down, carries the reason alone.
    EXPECT_EQ(text([&] { probe_ws_upstream(service_->ws_url(), "wrong", 5.0); }),
              "代理隧道 " + endpoint + " 不可用：代理认证失败，请重新登录");
    EXPECT_EQ(text([&] { probe_ws_upstream(service_->ws_url(), token_, 5.0); }), "(no error)");
    WsSession bad(service_->ws_url(), "wrong");
    EXPECT_EQ(text([&] { bad.start(5.0); }), "代理认证失败，请重新登录");

    dev_service::Faults faults;
    faults.refuse_session = true;
    service_->set_faults(faults);
    WsSession refused(service_->ws_url(), token_);
    EXPECT_EQ(text([&] { refused.start(5.0); }), "会话模式不可用");

    // Clears refuse_session as well; with it still set, the next session could not start and
    // open_stream would not be reached.
    faults = {};
    faults.refuse_open = true;
    service_->set_faults(faults);
    WsSession session(service_->ws_url(), token_);
    session.start(5.0);
    // The service itself refuses, so it does not matter whether anything listens on port 9.
    EXPECT_EQ(text([&] { session.open_stream("127.0.0.1", 9, 5.0); }), "服务端拒绝建立连接");
    // A refused open must take its entry out again.
    EXPECT_EQ(session.stream_entries(), 0u);
    session.stop();
}

// 3,000 sends of one byte each have to come back in the order they were made. Neighbouring bytes
// of the pattern differ by 131, so two that swap places change the result.
TEST_F(WsE2E, TinyFramesKeepTheirOrder) {
    LoopbackPeer echo(proxy_test::echo_script());
    WsSession session(service_->ws_url(), token_);
    session.start(5.0);
    auto stream = session.open_stream("127.0.0.1", echo.port());
    const std::string sent = pattern(3000, 9);
    // Writes on a thread of its own so that echoes are read while sending goes on and do not pile
    // up.
    std::thread writer([&] {
        for (char c : sent) stream->sendall(std::string_view(&c, 1));
    });
    std::string got;
    char buf[4096];
    while (got.size() < sent.size()) {
        const std::size_t n = stream->recv(buf, sizeof buf);
        // An early end leaves got short, and the comparison below then fails with the size
        // reached.
        if (n == 0) break;
        got.append(buf, n);
    }
    writer.join();
    EXPECT_TRUE(got == sent) << got.size();
    stream->close();
    session.stop();
}

TEST_F(WsE2E, SessionClosedByTheServerEndsStreamsAndOpens) {
    LoopbackPeer echo(proxy_test::echo_script());
    dev_service::Faults faults;
    faults.close_ws_after_ms = 400;
    service_->set_faults(faults);
    // Shared with the proxy's handler threads, which may outlive this frame's use of it.
    auto session = std::make_shared<WsSession>(service_->ws_url(), token_);
    session->start(5.0);
    auto a = session->open_stream("127.0.0.1", echo.port());
    auto b = session->open_stream("127.0.0.1", echo.port());
    a->sendall("before the end");
    char buf[64];
    ASSERT_EQ(a->recv(buf, sizeof buf), 14u);
    // A lost session breaks its streams.
    EXPECT_THROW(a->recv(buf, sizeof buf), ProxyError);
    EXPECT_THROW(b->recv(buf, sizeof buf), ProxyError);
    EXPECT_TRUE(session->over());
    EXPECT_THROW(session->open_stream("127.0.0.1", echo.port(), 5.0), ProxyError);
    // The local proxy answers with its failure reply.
    auto proxy = make_proxy(session);
    auto r = run_command(
        "curl -sS --max-time 10 -o /dev/null -w '%{http_connect}' -x http://127.0.0.1:" +
        std::to_string(proxy->http_port()) +
        " --proxytunnel http://127.0.0.1:" + std::to_string(echo.port()) + "/ 2>/dev/null");
    EXPECT_EQ(r.out, "502");
    proxy->stop();
}

// 1,000 streams at once through one session, 1 MiB each way, every byte checked by hash;
// nothing is left behind after stop.
TEST_F(WsE2E, ThousandConcurrentStreamsThroughOneSession) {
    constexpr int STREAMS = 1000;
    constexpr std::size_t BYTES = 1 << 20;
    EchoPeer echo;
    {
        // Starts what lives for the whole process (the hub, name look-up threads).
        WsSession warm(service_->ws_url(), token_);
        warm.start(5.0);
        // Opening and closing one stream takes the warm-up through the same steps as the real run.
        warm.open_stream("127.0.0.1", echo.port())->close();
    }
    // Read after the warm-up session is gone and with echo already running, so what stays for the
    // whole process is part of the baseline and does not look like a leak.
    const ws_e2e::Resources before;
    {
        WsSession session(service_->ws_url(), token_);
        session.start(5.0);
        std::atomic<int> good{0};
        std::mutex failure_mutex;
        std::string first_failure;
        auto note_failure = [&](const std::string& what) {
            std::lock_guard lock(failure_mutex);
            // Keeps the first failure only, as later ones may merely follow from it.
            if (first_failure.empty()) first_failure = what;
        };
        std::vector<std::thread> clients;
        clients.reserve(STREAMS);
        for (int i = 0; i < STREAMS; ++i) {
            clients.emplace_back([&, i] {
                try {
                    auto stream = session.open_stream("127.0.0.1", echo.port(), 60.0);
                    // Streams whose numbers differ by less than 256 get different data, so bytes
                    // delivered to a neighbouring stream change the hash.
                    const std::string data = pattern(BYTES, static_cast<unsigned>(i));
                    // Sending and receiving must overlap: with nobody reading the echo, the
                    // buffers along the way could fill up and block the sender before its 1 MiB is
                    // out.
                    std::thread writer([&] {
                        try {
                            // 16 pieces of 64 KiB.
                            for (std::size_t at = 0; at < BYTES; at += 65536) {
                                stream->sendall(std::string_view(data).substr(at, 65536));
                            }
                        } catch (const std::exception& e) {
                            // An exception that left this thread's function would end the whole
                            // process.
                            note_failure(e.what());
                        }
                    });
                    // A failed read reports, instead of leaving the writer to end the process.
                    struct JoinWriter {
                        std::thread& writer;
                        client::proxy::StreamSocket& stream;
                        ~JoinWriter() {
                            // On the normal path the writer has been joined already and nothing is
                            // left to do.
                            if (!writer.joinable()) return;
                            // Comes before the join because the writer may be blocked in sendall,
                            // and closing the stream is what gets it out.
                            stream.close();
                            writer.join();
                        }
                    } join_writer{writer, *stream};
                    std::string got;
                    got.reserve(BYTES);
                    char buf[65536];
                    while (got.size() < BYTES) {
                        const std::size_t n = stream->recv(buf, sizeof buf);
                        // A short read is not an error by itself; the hashes then differ and the
                        // byte count is noted.
                        if (n == 0) break;
                        got.append(buf, n);
                    }
                    // Joined before the close, so that closing cannot cut off a send still under
                    // way.
                    writer.join();
                    stream->close();
                    if (sha256(got) == sha256(data)) {
                        ++good;
                    } else {
                        note_failure("stream " + std::to_string(i) + " read " +
                                     std::to_string(got.size()) + " bytes");
                    }
                } catch (const std::exception& e) {
                    note_failure(e.what());
                }
            });
        }
        // With the clients joined, first_failure can be read without the mutex.
        for (auto& t : clients) t.join();
        EXPECT_EQ(good, STREAMS) << first_failure;
        // Checked without waiting: each client has closed its stream by now, unlike the relays of
        // a proxy, which end in their own time.
        EXPECT_EQ(session.stream_entries(), 0u);
        session.stop();
        // The service learns of the end over the network, so it gets up to 200 * 25 ms = 5 s to
        // drop its streams.
        for (int i = 0; i < 200 && service_->open_tunnel_streams() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_EQ(service_->open_tunnel_streams(), 0);
    }
    // The session has been destroyed at the end of the block, while echo still runs as it did when
    // the baseline was taken.
    before.expect_back();
}

}  // namespace
}  // namespace client::proxy
