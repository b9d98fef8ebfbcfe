// The wss side of the scripted WebSocket server.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "script_conn.h"

namespace ws_test {
namespace detail {
namespace {

namespace ssl = net::ssl;

// The layers are WebSocket over TLS over TCP, so the socket lies two next_layer calls down. TLS
// has to be up before the base handshake, which reads the HTTP upgrade request through the TLS
// stream.
class TlsConn final : public Conn<websocket::stream<ssl::stream<tcp::socket>>> {
  public:
    using Conn::Conn;
    tcp::socket& lowest() override { return ws().next_layer().next_layer(); }
    bool handshake() override {
        beast::error_code ec;
        ws().next_layer().handshake(ssl::stream_base::server, ec);
        return !ec && Conn::handshake();
    }
};

class OpenSslSide final : public TlsSide {
  public:
    // One context serves every connection of the server; PEM text that does not load throws here,
    // before any connection is accepted.
    explicit OpenSslSide(const TestCert& cert) : context_(ssl::context::tls_server) {
        context_.use_certificate_chain(net::buffer(cert.cert_pem));
        context_.use_private_key(net::buffer(cert.key_pem), ssl::context::pem);
    }
    std::unique_ptr<ServedConn> wrap(tcp::socket socket) override {
        return std::make_unique<TlsConn>(std::move(socket), context_);
    }

  private:
    ssl::context context_;
};

}  // namespace

std::unique_ptr<TlsSide> make_tls_side(const TestCert& cert) {
    return std::make_unique<OpenSslSide>(cert);
}

}  // namespace detail

TestCert make_test_cert(const std::string& san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that has extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day from now, so it already holds when the test connects.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tunnel test"), -1, -1, 0);
    // The issuer equals the subject, and the key signs its own certificate below.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san},
                              std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // The certificate stores a copy, so the extension is freed here.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(x, key, EVP_sha256());
    auto to_pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own memory and has no terminator, so it is copied by length
        // before the BIO is freed.
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    };
    TestCert cert;
    cert.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    // Without a cipher the key is written unencrypted and loads with no passphrase.
    cert.key_pem = to_pem(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return cert;
}

}  // namespace ws_test
