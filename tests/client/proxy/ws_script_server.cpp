/*
 * Runs a WebSocket server on a loopback port, over TLS when a certificate is given, and hands each
 * connection that completes its handshakes to a script. An accept thread starts one thread per
 * connection, which does the handshakes, records the request target and runs the script with
 * blocking calls. One mutex guards the lists of threads, sockets and targets; the destructor uses
 * the socket list to end blocked scripts before it joins their threads. Helpers make a self-signed
 * certificate, hold up the client's event loop and supply an echo script.
 */
#include "ws_script_server.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "client/proxy/ws_hub.h"

namespace ws_test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Serves plain and TLS connections with the same code; Ws decides what lies under the WebSocket
// layer. Failures come back as false or nullopt, so a script can end by testing results.
template <class Ws>
class Conn : public ScriptConn {
  public:
    template <class... Args>
    explicit Conn(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    // Reads the upgrade request itself in order to keep its target, path and query included, then
    // hands the parsed request to the WebSocket accept. Over TLS, the TLS handshake must come
    // first, because this read already goes through that layer.
    bool accept() {
        beast::error_code ec;
        // Beast stops at 16 MiB by default; this lets messages of up to 64 MiB through.
        ws_.read_message_max(64 * 1024 * 1024);
        beast::http::request<beast::http::empty_body> req;
        beast::flat_buffer buffer;
        beast::http::read(ws_.next_layer(), buffer, req, ec);
        if (ec) return false;
        target_ = std::string(req.target());
        ws_.accept(req, ec);
        return !ec;
    }

    Ws& ws() { return ws_; }
    const std::string& target() const override { return target_; }

    // A close by the peer and a broken connection both give nullopt.
    std::optional<Message> read() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return Message{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    }
    bool write_text(std::string_view text) override { return write(false, text); }
    bool write_binary(std::string_view bytes) override { return write(true, bytes); }
    void close() override {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

  private:
    bool write(bool binary, std::string_view data) {
        beast::error_code ec;
        // The kind stays set on the stream, so it is chosen anew before each message.
        ws_.binary(binary);
        ws_.write(net::buffer(data.data(), data.size()), ec);
        return !ec;
    }

    Ws ws_;
    std::string target_;
};

using PlainConn = Conn<websocket::stream<tcp::socket>>;
using TlsConn = Conn<websocket::stream<ssl::stream<tcp::socket>>>;

}  // namespace

struct ScriptServer::Impl {
    Script script;
    std::optional<TestCert> cert;
    // Nothing runs this context; it is there because the sockets need one, and all calls on them
    // block.
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<ssl::context> tls;
    std::thread accept_thread;
    mutable std::mutex mutex;
    std::vector<std::thread> threads;
    std::vector<tcp::socket*> sockets;
    std::vector<std::string> targets;
    std::atomic<int> count{0};
    std::atomic<int> running{0};
    std::atomic<bool> stopping{false};

    void serve(tcp::socket socket) {
        try {
            std::unique_ptr<ScriptConn> conn;
            tcp::socket* raw = nullptr;
            if (tls) {
                auto c = std::make_unique<TlsConn>(std::move(socket), *tls);
                // Two layers down: WebSocket, then TLS, then the TCP socket.
                raw = &c->ws().next_layer().next_layer();
                // Listed before the handshake, which can block, so that the destructor can break
                // it off.
                track(raw);
                beast::error_code ec;
                c->ws().next_layer().handshake(ssl::stream_base::server, ec);
                if (ec || !c->accept()) return untrack(raw);
                conn = std::move(c);
            } else {
                auto c = std::make_unique<PlainConn>(std::move(socket));
                raw = &c->ws().next_layer();
                track(raw);
                if (!c->accept()) return untrack(raw);
                conn = std::move(c);
            }
            {
                std::lock_guard lock(mutex);
                // Recorded before the script runs, so a test that has seen a script's answer also
                // finds the target. The lock is let go first, as a script may run for long.
                targets.push_back(conn->target());
            }
            script(*conn);
            untrack(raw);
        } catch (...) {
        }
    }

    void track(tcp::socket* s) {
        std::lock_guard lock(mutex);
        sockets.push_back(s);
    }
    void untrack(tcp::socket* s) {
        // Waits while the destructor walks the list, so a socket is not destroyed in the middle of
        // its shutdown.
        std::lock_guard lock(mutex);
        std::erase(sockets, s);
    }

    void accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            // The destructor's own wake-up connection ends here, neither counted nor served.
            if (ec || stopping) return;
            // count only grows, while running falls again once serve returns.
            ++count;
            ++running;
            std::lock_guard lock(mutex);
            threads.emplace_back([this, s = std::move(socket)]() mutable {
                serve(std::move(s));
                --running;
            });
        }
    }
};

ScriptServer::ScriptServer(Script script, std::optional<TestCert> cert)
    : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    if (cert) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(net::buffer(cert->cert_pem));
        impl_->tls->use_private_key(net::buffer(cert->key_pem), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which port() reads back.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Started last, because the thread reads script, tls and the listening acceptor without a
    // lock.
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

ScriptServer::~ScriptServer() {
    impl_->stopping = true;
    {
        // Wakes the accept with a connection of our own.
        beast::error_code ec;
        tcp::socket s(impl_->io);
        s.connect(impl_->acceptor.local_endpoint(), ec);
    }
    // From here on no thread can be added to the list.
    impl_->accept_thread.join();
    {
        std::lock_guard lock(impl_->mutex);
        for (auto* s : impl_->sockets) {
            beast::error_code ec;
            // Reads and writes blocked on this socket now fail, which lets the script finish.
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    // Taken out under the lock but joined without it, since a thread that is ending needs the
    // mutex in untrack.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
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

TestCert make_test_cert(const std::string& san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tunnel test"), -1, -1, 0);
    // Issuer and subject are the same, and with CA:TRUE below a client can use the certificate as
    // its own trust root.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san},
                              std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(x, ext, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // Comes after the fields and extensions, because the signature covers them.
    X509_sign(x, key, EVP_sha256());
    auto to_pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // data points into the BIO's memory and has to be copied before the BIO is freed.
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    };
    TestCert cert;
    cert.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    cert.key_pem = to_pem(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return cert;
}

// Blocks the hub's loop inside a posted handler while while_held runs on the calling thread. It
// returns to the caller's code only once the handler is really running, so while_held must not
// wait without limit for work that needs the loop.
void hold_hub(const std::function<void()>& while_held) {
    // Shared with the handler, which may still be inside set_value when the wait below returns and
    // this function goes on.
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
        release.set_value();
        throw;
    }
    release.set_value();
}

// The first message only triggers first_answer and its content is dropped. Later messages go back
// in their own kind, text or binary, until a read or write fails.
Script echo_after(std::string first_answer) {
    return [first_answer](ScriptConn& c) {
        if (!c.read()) return;
        c.write_text(first_answer);
        while (auto m = c.read()) {
            if (!(m->binary ? c.write_binary(m->data) : c.write_text(m->data))) return;
        }
    };
}

}  // namespace ws_test
