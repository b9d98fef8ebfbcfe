#pragma once

// For tests only: the product never calls these.

#include <optional>
#include <string>

namespace client::proxy::test_hooks {

// Points probe_upstream at "host:port" instead of the build setting; nullopt restores it.
void set_upstream_probe(std::optional<std::string> host_port);

// The next `count` handler threads the local proxies start fail as if the system had none.
void fail_handler_threads(int count);

// Relays between two TCP sockets take the portable copy loop instead of the kernel's path,
// as on a platform without one (the benchmarks measure both).
void use_copy_loop(bool on);

}  // namespace client::proxy::test_hooks
