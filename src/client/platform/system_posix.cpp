/*
 * Answers questions about a POSIX host from the process's ids, its environment and /proc, and
 * returns constants where only Windows has a real answer. The calls are independent and share no
 * state.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "client/platform/system.h"

namespace client::platform {

bool is_admin() noexcept { return ::geteuid() == 0; }

unsigned long current_process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // Reached when HOME is unset or empty; the entry is looked up by the real uid, while is_admin
    // goes by the effective one.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc link, the working directory is the answer.
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

// The Windows defaults, so that the stand-in names the same programs; none exists here.
std::filesystem::path system_dir() { return "C:\\Windows\\System32"; }

int default_taskbar_height() noexcept { return 0; }

std::filesystem::path program_files_dir() { return "C:\\Program Files"; }

std::filesystem::path program_files_x86_dir() { return "C:\\Program Files (x86)"; }

std::optional<std::filesystem::path> registered_wireguard_dir() { return std::nullopt; }

}  // namespace client::platform
