/*
 * Leaves trust to OpenSSL: its default certificate paths go into the store, and the chain verdict
 * is none.
 */
#include <openssl/x509.h>

#include "client/platform/tls_roots.h"

namespace client::platform {

void load_system_roots(X509_STORE* store) { X509_STORE_set_default_paths(store); }

std::optional<std::string> system_chain_verdict(const std::vector<std::string>&,
                                                const std::string&) {
    return std::nullopt;
}

}  // namespace client::platform
