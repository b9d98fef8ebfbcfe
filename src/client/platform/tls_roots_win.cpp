#include <windows.h>
// after windows.h, which it builds on
#include <wincrypt.h>

#include <openssl/x509.h>

#include "client/platform/tls_roots.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

// Owns what the chain check opens.
struct ChainParts {
    PCCERT_CONTEXT leaf = nullptr;
    HCERTSTORE extra = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ~ChainParts() {
        if (chain) CertFreeCertificateChain(chain);
        if (leaf) CertFreeCertificateContext(leaf);
        if (extra) CertCloseStore(extra, 0);
    }
};

std::string verdict_text(DWORD error) {
    return error ? system_error_text(error) : std::string("证书链无法验证");
}

}  // namespace

void load_system_roots(X509_STORE* store) {
    for (const auto& der : system_root_certificates()) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert) continue;  // one the library cannot read is no reason to trust none
        // A certificate already there (the store lists some twice) is not an error.
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
}

std::optional<std::string> system_chain_verdict(const std::vector<std::string>& der_chain,
                                                const std::string& host) {
    if (der_chain.empty()) return std::string("服务器未提供证书");
    ChainParts parts;
    const auto context = [](const std::string& der) {
        return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                            reinterpret_cast<const BYTE*>(der.data()),
                                            static_cast<DWORD>(der.size()));
    };
    parts.leaf = context(der_chain.front());
    if (!parts.leaf) return verdict_text(GetLastError());
    // The intermediates the server sent, for the chain engine to build on.
    parts.extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!parts.extra) return verdict_text(GetLastError());
    for (std::size_t i = 1; i < der_chain.size(); ++i) {
        if (PCCERT_CONTEXT cert = context(der_chain[i])) {
            CertAddCertificateContextToStore(parts.extra, cert, CERT_STORE_ADD_ALWAYS, nullptr);
            CertFreeCertificateContext(cert);
        }
    }

    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // The default engine of the user: the root, intermediate and Disallowed stores, and roots
    // fetched from Windows Update when a chain needs one not yet on the PC. No revocation
    // check: a PC that cannot reach the lists would refuse every server.
    if (!CertGetCertificateChain(nullptr, parts.leaf, nullptr, parts.extra, &para, 0, nullptr,
                                 &parts.chain))
        return verdict_text(GetLastError());

    std::wstring name = to_wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, parts.chain, &policy, &status))
        return verdict_text(GetLastError());
    if (status.dwError != 0) return verdict_text(status.dwError);
    return std::string();
}

}  // namespace client::platform
