#pragma once

#include <memory>

namespace client::platform {
class InternetSettings;
class ProcessRunner;
}  // namespace client::platform

// The window's links to the platform parts and the start-up proxy reset.
namespace client::ui {

std::unique_ptr<platform::InternetSettings> real_internet_settings();
std::unique_ptr<platform::ProcessRunner> real_process_runner();
void clear_stale_proxy_at_start(platform::InternetSettings& settings);

}  // namespace client::ui
