#include "client/vpn/vpn_constants.h"

namespace client::vpn {

std::string to_utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace client::vpn
