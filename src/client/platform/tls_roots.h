#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

namespace client::platform {

// Makes `store` trust the system's root certificates: the Windows root store there (OpenSSL's
// own certificate folders do not exist on Windows), OpenSSL's default paths elsewhere.
// Loading none is no error here: the handshake then fails verification with the library's own
// text. Built with wss support only.
void load_system_roots(X509_STORE* store);

// The system's own judgement of a server's chain (DER, the server's certificate first) for
// `host`, where the system builds chains itself: Windows fetches roots it does not hold yet and
// honours its Disallowed store, which a copy of the root store cannot. Empty text when trusted,
// else the system's reason. None elsewhere: OpenSSL verifies with load_system_roots' store.
std::optional<std::string> system_chain_verdict(const std::vector<std::string>& der_chain,
                                                const std::string& host);

// The certificates of the Windows root store, DER-encoded; empty elsewhere.
std::vector<std::string> system_root_certificates();

}  // namespace client::platform
