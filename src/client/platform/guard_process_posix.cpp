#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "client/platform/guard_process.h"

extern char** environ;

namespace client::platform {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// A zombie still answers kill(pid, 0): only the state in /proc tells it has ended.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

}  // namespace

struct GuardChild::State {
    pid_t pid = -1;
    bool reaped = false;
};

GuardChild::GuardChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
GuardChild::~GuardChild() = default;

std::filesystem::path own_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) fail(ec.value(), "/proc/self/exe");
    return exe;
}

std::unique_ptr<GuardChild> GuardChild::start(const std::filesystem::path& exe,
                                              const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Asio's sockets are not all close-on-exec: a guard holding a listener would keep our
    // ports bound after we are gone.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    auto state = std::make_unique<State>();
    const int rc =
        ::posix_spawn(&state->pid, argv[0].c_str(), &actions, &attr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail(rc, "posix_spawn " + argv[0]);
    return std::unique_ptr<GuardChild>(new GuardChild(std::move(state)));
}

unsigned long GuardChild::pid() const { return static_cast<unsigned long>(state_->pid); }

bool GuardChild::running() {
    if (state_->reaped) return false;
    if (::waitpid(state_->pid, nullptr, WNOHANG) == state_->pid) state_->reaped = true;
    return !state_->reaped;
}

void GuardChild::stop(std::chrono::milliseconds wait) noexcept {
    if (!running()) return;
    ::kill(state_->pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (running()) {
        ::kill(state_->pid, SIGKILL);
        ::waitpid(state_->pid, nullptr, 0);
        state_->reaped = true;
    }
}

// The record a crash leaves is all there is here: no minidump.
bool wait_for_process_end(unsigned long pid, const std::filesystem::path&,
                          const std::function<void()>&) {
    const pid_t target = static_cast<pid_t>(pid);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, target, 0));
    if (fd < 0) {
        if (errno == ESRCH) return true;
        if (errno != ENOSYS && errno != EPERM) return false;
        // An old kernel: look every 100 ms.
        while (alive(target)) std::this_thread::sleep_for(100ms);
        return true;
    }
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    return rc > 0;
}

std::unique_ptr<GuardClaim> GuardClaim::take(const std::filesystem::path& file,
                                             std::chrono::milliseconds wait) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return nullptr;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::unique_ptr<GuardClaim>(new GuardClaim(fd));
}

GuardClaim::~GuardClaim() { ::close(static_cast<int>(handle_)); }

}  // namespace client::platform
