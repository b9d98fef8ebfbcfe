#pragma once

namespace client::guard {

// Told by the proxy manager when the user's settings depend on this process (its journal is
// written and ours are set) and when they no longer do (the user's are back, the journal gone).
// Called on the manager's worker thread; never throws.
class ProxyWatch {
  public:
    virtual ~ProxyWatch() = default;
    virtual void armed() noexcept = 0;
    virtual void disarmed() noexcept = 0;
};

}  // namespace client::guard
