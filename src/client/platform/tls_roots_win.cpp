#include <openssl/x509.h>

#include "client/platform/tls_roots.h"

namespace client::platform {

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

}  // namespace client::platform
