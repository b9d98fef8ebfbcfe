#include "client/file_text.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace client {

std::optional<std::string> read_file_text(const std::filesystem::path& path) noexcept {
    try {
        std::error_code ec;
        // A folder opens like a file but throws on the first read.
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return text;
    } catch (...) {
        // Any read failure means "unreadable" to every caller.
        return std::nullopt;
    }
}

}  // namespace client
