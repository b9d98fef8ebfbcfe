#pragma once

#include <functional>
#include <memory>

namespace client::platform {

// Hears the machine resume from sleep and its network addresses change, for as long as it
// lives; `changed` runs on a thread of the watch's own and must not block for long. Ending the
// watch waits for a call under way.
class NetworkWatch {
  public:
    virtual ~NetworkWatch() = default;
};

// Windows: WM_POWERBROADCAST (resume) and NotifyIpInterfaceChange. Elsewhere nothing is heard
// (the session's own liveness rules still apply). Never throws: a watch that cannot start hears
// nothing.
std::unique_ptr<NetworkWatch> watch_network(std::function<void()> changed);

}  // namespace client::platform
