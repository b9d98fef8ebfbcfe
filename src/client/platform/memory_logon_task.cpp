#include "client/platform/logon_task.h"

namespace client::platform {

std::optional<std::string> MemoryLogonTask::read() {
    if (fail) throw LogonTaskError("logon task unavailable");
    return value;
}

void MemoryLogonTask::set(const std::string& command) {
    if (fail) throw LogonTaskError("logon task unavailable");
    value = command;
}

void MemoryLogonTask::clear() {
    if (fail) throw LogonTaskError("logon task unavailable");
    value.reset();
}

}  // namespace client::platform
