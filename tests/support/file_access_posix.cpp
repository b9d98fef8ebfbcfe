/*
 * Follows symbolic links and compares just the nine permission bits; a failed stat yields false.
 */
#include <sys/stat.h>

#include "support/file_access.h"

namespace test_support {

bool only_owner_can_access(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

}  // namespace test_support
