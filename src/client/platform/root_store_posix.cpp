#include "client/platform/tls_roots.h"

namespace client::platform {

// OpenSSL reads the system's certificate folders itself here.
std::vector<std::string> system_root_certificates() { return {}; }

}  // namespace client::platform
