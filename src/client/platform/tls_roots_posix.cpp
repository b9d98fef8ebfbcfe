/*
 * Hands the store to OpenSSL's default-path lookup and ignores its result.
 */
#include <openssl/x509.h>

#include "client/platform/tls_roots.h"

namespace client::platform {

void load_system_roots(X509_STORE* store) { X509_STORE_set_default_paths(store); }

}  // namespace client::platform
