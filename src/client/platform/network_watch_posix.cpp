#include "client/platform/network_watch.h"

namespace client::platform {

std::unique_ptr<NetworkWatch> watch_network(std::function<void()>) {
    return std::make_unique<NetworkWatch>();
}

}  // namespace client::platform
