#include <windows.h>
// after windows.h, which it builds on
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <string>

#include "client/platform/tls_roots.h"

namespace client::platform {
namespace {

// The length a DER value's header announces, header included; 0 when malformed.
std::size_t der_length(const std::string& der) {
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return 0;
    const auto first = static_cast<unsigned char>(der[1]);
    if (first < 0x80) return 2 + first;
    const std::size_t bytes = first & 0x7F;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) return 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        length = length << 8 | static_cast<unsigned char>(der[2 + i]);
    return 2 + bytes + length;
}

// wss trusts what this store holds (Wine fills it from the host's certificate bundle).
TEST(RootStoreWin, HoldsWholeCertificates) {
    const auto roots = system_root_certificates();
    ASSERT_FALSE(roots.empty());
    for (const auto& der : roots) EXPECT_EQ(der_length(der), der.size());
}

// A self-signed server certificate for `san`, DER-encoded.
std::string self_signed(const char* san) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("chain test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// Windows' own chain building judges wss servers: a root it does not trust is refused, and so
// is a chain that is not one. (Wine's chain engine trusts no root a test adds, and on Windows
// adding one asks the user, so the passing side is not checked here.)
TEST(ChainVerdictWin, TheSystemJudgesTheChainAndTheName) {
    const std::string never_trusted = self_signed("DNS:wss.test.example");
    EXPECT_NE(system_chain_verdict({never_trusted}, "wss.test.example"), std::string());
    EXPECT_NE(system_chain_verdict({}, "wss.test.example"), std::string());
    EXPECT_NE(system_chain_verdict({"not a certificate"}, "wss.test.example"), std::string());
}

}  // namespace
}  // namespace client::platform
