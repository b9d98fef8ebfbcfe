#pragma once

#include <string>

namespace client::proxy {

enum class BindError {
    in_use,         // the address is taken
    access_denied,  // refused outright: held exclusively, or inside a range the system reserves
};

// What the user reads when a local port cannot be bound. A refusal with no program listening on
// the port comes from the system's reserved ranges (Hyper-V and WSL reserve blocks of ports),
// which only a restart or other ports get past.
std::string bind_refused_text(int port, BindError error, bool port_has_listener);

}  // namespace client::proxy
