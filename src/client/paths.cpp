#include "client/paths.h"

#include <mutex>
#include <system_error>

#include "client/platform/system.h"

namespace client {

std::filesystem::path app_root() { return platform::executable_dir(); }

std::optional<std::filesystem::path> app_icon_path() {
    const auto root = app_root();
    for (const auto& candidate :
         {root / "resources" / "app_icon.ico", root / "_internal" / "resources" / "app_icon.ico"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

namespace {
std::mutex data_dir_mutex;
std::filesystem::path data_dir_override;
}  // namespace

std::filesystem::path data_dir() {
    {
        std::lock_guard lock(data_dir_mutex);
        if (!data_dir_override.empty()) return data_dir_override;
    }
    return platform::home_dir() / ".tarnvale";
}

void testing::set_data_dir_override(const std::filesystem::path& path) {
    std::lock_guard lock(data_dir_mutex);
    data_dir_override = path;
}

}  // namespace client
