#pragma once

namespace client {

inline constexpr const char* APP_VERSION = "1.0.0";

}  // namespace client
