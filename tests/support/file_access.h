#pragma once

#include <filesystem>

namespace test_support {

// Whether only the current user may open the file: mode 0600 on POSIX; on Windows an access
// list whose entries all name the current user or SYSTEM (Wine always adds SYSTEM).
bool only_owner_can_access(const std::filesystem::path& file);

}  // namespace test_support
