#include <windows.h>
// after windows.h, which it builds on
#include <wincrypt.h>

#include "client/platform/tls_roots.h"

namespace client::platform {

std::vector<std::string> system_root_certificates() {
    std::vector<std::string> certificates;
    // The roots the user's system trusts, including those an administrator or Windows Update
    // added; the same store Schannel and the browsers use.
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return certificates;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
         cert = CertEnumCertificatesInStore(store, cert)) {
        if (cert->dwCertEncodingType & X509_ASN_ENCODING)
            certificates.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded),
                                      cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    return certificates;
}

}  // namespace client::platform
