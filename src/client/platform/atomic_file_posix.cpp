/*
 * Writes the data to a uniquely named file beside the target, flushes it to disk and renames it
 * over the target. The error code is set aside before the cleanup calls, which may change errno.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "client/platform/atomic_file.h"

namespace client::platform {

void write_file_atomic(const std::filesystem::path& path, std::string_view data, FileAccess) {
    namespace fs = std::filesystem;
    auto fail = [&](const char* what) {
        throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    if (path.has_parent_path()) fs::create_directories(path.parent_path());

    // mkostemp replaces the X's in place, so temp then holds the real name for the rename and the
    // unlinks.
    std::string temp = path.string() + ".XXXXXX";
    // mkstemp creates the file with mode 0600.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create temporary file");
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = saved;
            fail("cannot write temporary file");
        }
        // A write may take fewer bytes than asked, so the loop goes on from the first unwritten
        // one.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("cannot write temporary file");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("cannot replace file");
    }
}

}  // namespace client::platform
