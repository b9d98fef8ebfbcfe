#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <mutex>

#include "client/platform/tls_roots.h"
#include "client/tunnel/beast_connection.h"
#include "client/tunnel/hub.h"

namespace client::proxy::detail {
namespace {

namespace ssl = net::ssl;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// OpenSSL may be first used after the hub started, and then registers its clean-up at exit
// after the hub's stop, which would let it run first.
void stop_hub_before_openssl_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        AsyncLoopHub::at_thread_end([] { OPENSSL_thread_stop(); });
        std::atexit(AsyncLoopHub::stop_for_exit);
    });
}

std::shared_ptr<ssl::context> new_context(const std::string& extra_ca_pem) {
    stop_hub_before_openssl_cleanup();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    platform::load_system_roots(SSL_CTX_get_cert_store(ctx->native_handle()));
    if (!extra_ca_pem.empty()) {
        ctx->add_certificate_authority(net::buffer(extra_ca_pem));
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// Loading the system store is costly: one context serves every connection that trusts only it.
std::shared_ptr<ssl::context> context_for(const WsOptions& options) {
    if (!options.extra_ca_pem.empty()) return new_context(options.extra_ca_pem);
    static std::mutex mutex;
    // Never destroyed: connections on the hub thread may still use it while statics go.
    static auto* shared = new std::shared_ptr<ssl::context>;
    std::lock_guard lock(mutex);
    if (!*shared) *shared = new_context({});
    return *shared;
}

bool is_ip_literal(const std::string& host) {
    beast::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

class TlsConnection : public BeastConnection<TlsWs> {
  public:
    TlsConnection(net::io_context& io, WsTarget target, double timeout, const WsOptions& options,
                  std::shared_ptr<ssl::context> ctx)
        : BeastConnection<TlsWs>(io, std::move(target), timeout, options, ctx, *ctx) {}

  protected:
    void secure(std::function<void(beast::error_code)> next) override {
        SSL* native = stream().next_layer().native_handle();
        const std::string& host = target().url.host;
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        bool named;
        if (is_ip_literal(host)) {
            named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
        } else {
            // SNI carries names only, never addresses.
            named = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                    SSL_set_tlsext_host_name(native, host.c_str()) == 1;
        }
        if (!named) return next(beast::error_code(net::error::invalid_argument));
        stream().next_layer().async_handshake(ssl::stream_base::client, std::move(next));
    }
};

}  // namespace

std::shared_ptr<WsConnection> make_wss_connection(net::io_context& io, WsTarget target,
                                                  double timeout, const WsOptions& options) {
    return std::make_shared<TlsConnection>(io, std::move(target), timeout, options,
                                           context_for(options));
}

}  // namespace client::proxy::detail
