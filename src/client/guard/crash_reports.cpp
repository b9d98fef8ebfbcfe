#include "client/guard/crash_reports.h"

#include <string>
#include <system_error>
#include <vector>

#include "client/paths.h"

namespace client::guard {
namespace {

constexpr std::string_view UNREPORTED = "unreported-";

}  // namespace

std::filesystem::path crash_folder() { return data_dir() / "crashes"; }

bool take_unreported_crashes(const std::filesystem::path& folder) noexcept {
    try {
        std::error_code ec;
        std::vector<std::filesystem::path> found;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(UNREPORTED) && it->is_regular_file(ec))
                found.push_back(it->path());
        }
        for (const auto& file : found) {
            const std::string name = file.filename().string();
            std::filesystem::rename(file, folder / ("crash-" + name.substr(UNREPORTED.size())), ec);
            if (ec) std::filesystem::remove(file, ec);
        }
        return !found.empty();
    } catch (...) {
        return false;
    }
}

}  // namespace client::guard
