/*
 * Runs a blocking WebSocket server on a loopback port: one thread accepts, and each accepted
 * connection gets a thread that does the handshakes and then runs the script. One mutex guards the
 * thread list, the ids of ended threads, the open sockets and the targets, while the counters and
 * the stop flag are atomic. Shutdown has a fixed order: stop accepting, give scripts time to end,
 * shut down the sockets still listed, then join. Two helpers stand apart from the server: one
 * stalls the hub loop, the other builds an echo script.
 */
#include "script_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "client/tunnel/hub.h"
#include "script_conn.h"

namespace ws_test {

using namespace detail;

namespace {

class PlainConn final : public Conn<websocket::stream<tcp::socket>> {
  public:
    using Conn::Conn;
    tcp::socket& lowest() override { return ws().next_layer(); }
};

}  // namespace

struct ScriptServer::Impl {
    Script script;
    std::optional<TestCert> cert;
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<TlsSide> tls;
    std::thread accept_thread;
    mutable std::mutex mutex;
    std::vector<std::thread> threads;
    // Threads whose script has returned, to be joined by the accept loop: a long run (a fuzz
    // campaign) would otherwise keep the stacks of thousands of ended threads.
    std::vector<std::thread::id> finished;
    // Not owned: each pointer leads into a connection held by serve on its own thread.
    std::vector<tcp::socket*> sockets;
    std::vector<std::string> targets;
    std::atomic<int> count{0};
    std::atomic<int> running{0};
    std::atomic<bool> stopping{false};

    void serve(tcp::socket socket) {
        try {
            std::unique_ptr<ServedConn> conn;
            if (tls) {
                conn = tls->wrap(std::move(socket));
            } else {
                conn = std::make_unique<PlainConn>(std::move(socket));
            }
            tcp::socket* raw = &conn->lowest();
            track(raw);
            if (!conn->handshake()) return untrack(raw);
            {
                std::lock_guard lock(mutex);
                targets.push_back(conn->target());
            }
            script(*conn);
            // The pointer leaves the list before conn is destroyed, because the server's
            // destructor dereferences whatever is listed.
            untrack(raw);
        } catch (...) {
        }
    }

    void track(tcp::socket* s) {
        std::lock_guard lock(mutex);
        sockets.push_back(s);
    }
    void untrack(tcp::socket* s) {
        std::lock_guard lock(mutex);
        std::erase(sockets, s);
    }

    void reap_locked() {
        for (const auto id : finished) {
            const auto it = std::find_if(threads.begin(), threads.end(),
                                         [id](const std::thread& t) { return t.get_id() == id; });
            if (it == threads.end()) continue;
            // Joining under the mutex cannot deadlock: a thread listed in finished has released
            // the mutex for the last time and has only its counter left to lower.
            it->join();
            threads.erase(it);
        }
        finished.clear();
    }

    void accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            // stopping is tested before the counters, so the destructor's wake-up connection is
            // not counted.
            if (ec || stopping) return;
            ++count;
            ++running;
            // Held across emplace_back, so a thread that ends at once cannot list its id before
            // its entry is in threads.
            std::lock_guard lock(mutex);
            reap_locked();
            threads.emplace_back([this, s = std::move(socket)]() mutable {
                serve(std::move(s));
                {
                    std::lock_guard lock(mutex);
                    finished.push_back(std::this_thread::get_id());
                }
                --running;
            });
        }
    }
};

ScriptServer::ScriptServer(Script script, std::optional<TestCert> cert)
    : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    if (cert) {
        impl_->tls = make_tls_side(*cert);
    }
    // Port 0 lets the system pick a free port, which port() reads back. The socket listens before
    // the constructor returns, so a client may connect at once.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

ScriptServer::~ScriptServer() {
    // Set before the wake-up connection, or the accept loop would serve that one and block again.
    impl_->stopping = true;
    {
        // Wakes the accept with a connection of our own.
        beast::error_code ec;
        tcp::socket s(impl_->io);
        s.connect(impl_->acceptor.local_endpoint(), ec);
    }
    impl_->accept_thread.join();
    // Scripts normally end as the client closes; only one that is still stuck after a grace
    // period has its socket shut down under it.
    for (int i = 0; i < 200 && impl_->running > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(impl_->mutex);
        for (auto* s : impl_->sockets) {
            beast::error_code ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // Taken out under the lock but joined without it, since ending threads still need the
        // mutex to untrack their socket and list their id.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
}

int ScriptServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptServer::url(const std::string& path) const {
    return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> ScriptServer::targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

int ScriptServer::connections() const { return impl_->count; }
int ScriptServer::active() const { return impl_->running; }

void hold_hub(const std::function<void()>& while_held) {
    // Shared with the posted task, because the wait below can return while set_value is still
    // finishing. Calling this on the hub thread itself would wait forever.
    auto held = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    auto held_future = held->get_future();
    net::post(client::proxy::AsyncLoopHub::loop(), [held, released = release.get_future().share()] {
        held->set_value();
        released.wait();
    });
    held_future.wait();
    try {
        while_held();
    } catch (...) {
        // The hub must be released on this path too, or its loop would stay blocked after the
        // exception.
        release.set_value();
        throw;
    }
    release.set_value();
}

Script echo_after(std::string first_answer) {
    return [first_answer](ScriptConn& c) {
        if (!c.read()) return;
        c.write_text(first_answer);
        while (auto m = c.read()) {
            // Each message goes back as the kind it came in; a failed write ends the script.
            if (!(m->binary ? c.write_binary(m->data) : c.write_text(m->data))) return;
        }
    };
}

}  // namespace ws_test
