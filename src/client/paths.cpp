#include "client/paths.h"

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

std::filesystem::path data_dir() { return platform::home_dir() / ".tarnvale"; }

}  // namespace client
