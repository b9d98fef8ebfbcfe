#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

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
        std::atexit(AsyncLoopHub::stop_for_exit);
    });
}

// Where the system builds chains itself (Windows), it judges the server's chain and OpenSSL
// checks the name; elsewhere, and for a test CA of our own, OpenSSL does both.
int verify_peer_chain(X509_STORE_CTX* store_ctx, void* extra_ca) {
    if (extra_ca) return X509_verify_cert(store_ctx);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (!leaf) return X509_verify_cert(store_ctx);
    const auto der = [](X509* cert) {
        unsigned char* out = nullptr;
        const int n = i2d_X509(cert, &out);
        std::string bytes = n > 0 ? std::string(reinterpret_cast<char*>(out), n) : std::string();
        OPENSSL_free(out);
        return bytes;
    };
    std::vector<std::string> chain{der(leaf)};
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx)) {
        for (int i = 0; i < sk_X509_num(sent); ++i)
            if (X509* cert = sk_X509_value(sent, i); X509_cmp(cert, leaf) != 0)
                chain.push_back(der(cert));
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
    const char* name = X509_VERIFY_PARAM_get0_host(param, 0);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    const std::string host = name ? name : ip ? ip : "";
    const auto verdict = platform::system_chain_verdict(chain, host);
    bool named = false;
    if (verdict && verdict->empty()) {
        named = name ? X509_check_host(leaf, name, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                       nullptr) == 1
                     : ip && X509_check_ip_asc(leaf, ip, 0) == 1;
    }
    OPENSSL_free(ip);
    if (!verdict) return X509_verify_cert(store_ctx);
    if (!verdict->empty()) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_UNTRUSTED);
        return 0;
    }
    if (!named) {
        X509_STORE_CTX_set_error(
            store_ctx, name ? X509_V_ERR_HOSTNAME_MISMATCH : X509_V_ERR_IP_ADDRESS_MISMATCH);
        return 0;
    }
    return 1;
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
    // Any non-null argument marks a context with a CA of its own.
    static char has_extra_ca;
    SSL_CTX_set_cert_verify_callback(ctx->native_handle(), verify_peer_chain,
                                     extra_ca_pem.empty() ? nullptr : &has_extra_ca);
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
