/*
 * Starts a program with posix_spawnp in its own process group, with stdin from /dev/null and
 * stdout and stderr going into two pipes. The parent drains both pipes in one poll loop, so a
 * child that fills one pipe while the other is idle cannot stall. When both have ended it reaps
 * the child and returns its exit code with the text. Passing the deadline kills the whole group
 * and throws instead.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/platform/process_runner.h"

extern char** environ;

namespace client::platform {
namespace {

class Pipe {
  public:
    Pipe() {
        // Close-on-exec keeps these descriptors out of programs started at the same time by other
        // threads; a stray write end there would hold back end of file. The dup2 copies on 1 and 2
        // do not carry the flag, so the child keeps those.
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            throw ProcessError(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

  private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        // Marks the end as closed, so the destructor does not close a number that may since have
        // been reused.
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
  public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Shell convention for death by signal: SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class PosixProcessRunner : public ProcessRunner {
  public:
    ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) override {
        if (argv.empty()) throw ProcessError("empty command line");

        Pipe out, err;
        SpawnActions actions;
        posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(actions.get(), out.write_end(), 1);
        posix_spawn_file_actions_adddup2(actions.get(), err.write_end(), 2);
        if (!options.cwd.empty())
            posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());

        // Own process group, so a time-out also ends whatever the program started.
        SpawnAttr attr;
        posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP);
        // Group 0 means the child's own pid becomes the group id, which is what lets kill(-pid)
        // below reach the group.
        posix_spawnattr_setpgroup(attr.get(), 0);

        std::vector<char*> args;
        // These pointers refer to the strings in argv, which must stay unchanged until the spawn
        // call returns.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);

        pid_t pid = 0;
        // Searches PATH when the name has no slash. The error comes back as the return value, not
        // in errno.
        if (int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
            rc != 0)
            throw ProcessError(argv[0] + ": " + std::strerror(rc));
        // The parent has to drop its write ends, or the reads below would never see end of file.
        out.close_write();
        err.close_write();

        ProcessResult result;
        const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                              : std::chrono::steady_clock::time_point::max();
        pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open_fds = 2;
        char buf[65536];
        // Runs until both pipes reach end of file, not until the child exits; a descendant that
        // still holds a write end keeps the loop going.
        while (open_fds > 0) {
            int wait_ms = -1;
            if (options.timeout) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    ::kill(-pid, SIGKILL);
                    // Reaps the killed child, which would otherwise stay behind as a zombie.
                    wait_exit_code(pid);
                    throw ProcessTimeout(argv[0] + ": timed out");
                }
                // The cast above cuts fractions: 1.7 ms left becomes 1, so poll waits 2 and does
                // not wake just short of the deadline.
                wait_ms = static_cast<int>(left.count()) + 1;
            }
            int n = ::poll(fds, 2, wait_ms);
            if (n < 0) {
                if (errno == EINTR) continue;
                ::kill(-pid, SIGKILL);
                wait_exit_code(pid);
                throw ProcessError(std::string("poll: ") + std::strerror(errno));
            }
            for (int i = 0; i < 2; ++i) {
                // A hang-up is read like data, because bytes may still be buffered; the pipe
                // counts as ended when read returns 0 or fails.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    fds[i].fd = -1;  // poll ignores negative descriptors
                    --open_fds;
                }
            }
        }
        result.exit_code = wait_exit_code(pid);
        return result;
    }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_process_runner() {
    return std::make_unique<PosixProcessRunner>();
}

}  // namespace client::platform
