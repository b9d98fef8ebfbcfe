/*
 * Decides whether an exception counts as a time-out: a ProxyError's mark settles it, otherwise a
 * lower-cased copy of the text is searched, so "Connection Timed Out" matches too.
 */
#include "client/proxy/proxy_error.h"

#include <algorithm>
#include <cctype>

namespace client::proxy {

bool is_timeout(const std::exception& error) noexcept {
    if (const auto* pe = dynamic_cast<const ProxyError*>(&error); pe && pe->timeout_mark())
        return true;
    std::string text = error.what();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("timed out") != std::string::npos;
}

}  // namespace client::proxy
