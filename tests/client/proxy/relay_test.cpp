#include <gtest/gtest.h>

#include <future>

#include "client/proxy/relay.h"
#include "loopback_peer.h"

using namespace client::proxy;
using namespace proxy_test;

namespace {

// Not a TcpSocket: makes the relay copy through its own buffer instead of the kernel path.
class Wrapped final : public StreamSocket {
  public:
    explicit Wrapped(std::unique_ptr<TcpSocket> inner) : inner_(std::move(inner)) {}
    void sendall(std::string_view d) override { inner_->sendall(d); }
    std::size_t recv(char* b, std::size_t m) override { return inner_->recv(b, m); }
    void close() noexcept override { inner_->close(); }
    void reset() noexcept override { inner_->reset(); }
    void settimeout(std::optional<double> s) override { inner_->settimeout(s); }
    void shutdown_write() noexcept override { inner_->shutdown_write(); }

  private:
    std::unique_ptr<TcpSocket> inner_;
};

// A connected pair on loopback: {our end, the far end}.
std::pair<std::unique_ptr<TcpSocket>, std::unique_ptr<TcpSocket>> tcp_pair() {
    TcpListener l("127.0.0.1", 0, 1);
    auto near = connect_local(l.port());
    std::unique_ptr<TcpSocket> far;
    while (!far) far = l.accept(5.0);
    far->settimeout(5.0);
    return {std::move(near), std::move(far)};
}

std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

// client <-> a_end, relayed to b_end <-> server; a wrapped b_end takes the buffered path.
struct Relayed {
    explicit Relayed(bool buffered) {
        auto [near_a, a] = tcp_pair();
        auto [b, far_b] = tcp_pair();
        client = std::move(near_a);
        server = std::move(far_b);
        a_end = std::move(a);
        if (buffered)
            b_end = std::make_unique<Wrapped>(std::move(b));
        else
            b_end = std::move(b);
        relayed =
            std::async(std::launch::async, [x = a_end.get(), y = b_end.get()] { relay(*x, *y); });
    }
    std::unique_ptr<TcpSocket> client, server;
    std::unique_ptr<StreamSocket> a_end, b_end;
    std::future<void> relayed;  // last, so that it waits for the relay before the sockets go
};

}  // namespace

TEST(Relay, BothWaysWithHalfCloseOnKernelAndBufferedPaths) {
    for (bool buffered : {false, true}) {
        Relayed r(buffered);
        auto& [client, server, a_end, b_end, relayed] = r;

        const std::string up = pattern(3 << 20, 1), down = pattern(5 << 20, 7);
        auto uploader = std::async(std::launch::async, [&, c = client.get()] {
            c->sendall(up);
            c->shutdown_write();  // the server sees the end, and may still answer
        });
        EXPECT_EQ(recv_all(*server), up) << buffered;
        server->sendall(down);
        server->close();
        EXPECT_EQ(recv_all(*client), down) << buffered;
        uploader.get();
        ASSERT_EQ(relayed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_THROW(a_end->sendall("x"), ProxyError);  // closed by the relay
    }
}

// A destination that resets mid-stream ends the relay, never the process, and its client is
// reset too: the cut must not read as the stream's end.
TEST(Relay, DestinationResetReachesTheClientAsAReset) {
    for (bool buffered : {false, true}) {
        Relayed r(buffered);
        auto& [client, server, a_end, b_end, relayed] = r;
        const std::string chunk = pattern(1 << 20, 3);
        client->sendall(chunk);
        char buf[100];
        server->recv(buf, sizeof buf);
        server->close();  // unread data: the kernel answers with a reset
        bool cut = false;
        try {
            for (int i = 0; i < 64; ++i) client->sendall(chunk);
            client->settimeout(10.0);
            while (client->recv(buf, sizeof buf) > 0) {
            }
        } catch (const ProxyError& e) {
            cut = !e.timeout_mark();
        }
        EXPECT_TRUE(cut) << buffered;
        EXPECT_EQ(relayed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << buffered;
    }
}
