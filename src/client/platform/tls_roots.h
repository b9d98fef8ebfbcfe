#pragma once

#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

namespace client::platform {

// Makes `store` trust the system's root certificates: the Windows root store there (OpenSSL's
// own certificate folders do not exist on Windows), OpenSSL's default paths elsewhere.
// Loading none is no error here: the handshake then fails verification with the library's own
// text. Built with wss support only.
void load_system_roots(X509_STORE* store);

// The certificates of the Windows root store, DER-encoded; empty elsewhere.
std::vector<std::string> system_root_certificates();

}  // namespace client::platform
