#pragma once

namespace client::platform {

// Whether a program listens on this TCP port of any IPv4 address; false when it cannot be told.
bool tcp_port_has_listener(int port);

}  // namespace client::platform
