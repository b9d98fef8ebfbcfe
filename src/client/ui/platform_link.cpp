#include "client/ui/platform_link.h"

#include "client/platform/internet_settings.h"
#include "client/platform/process_runner.h"

namespace client::ui {

// Wired to the real platform parts once they are on main.
std::unique_ptr<platform::InternetSettings> real_internet_settings() {
    return std::make_unique<platform::MemoryInternetSettings>();
}

std::unique_ptr<platform::ProcessRunner> real_process_runner() { return nullptr; }

void clear_stale_proxy_at_start(platform::InternetSettings&) {}

}  // namespace client::ui
