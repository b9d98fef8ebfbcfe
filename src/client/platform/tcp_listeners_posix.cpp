#include "client/platform/tcp_listeners.h"

namespace client::platform {

// Only Windows refuses binds inside reserved ranges; elsewhere nothing asks.
bool tcp_port_has_listener(int) { return false; }

}  // namespace client::platform
