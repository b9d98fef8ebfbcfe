/*
 * Runs a program inside a job object, with its output going to two named pipes that one thread
 * reads with overlapped I/O. The child is created suspended, put in the job, placed under a guard
 * and then resumed, so a time-out or exception after that point ends it. The thread waits on the
 * readers' events until both pipes have ended, then on the process itself, all against one
 * deadline. The collected bytes are turned into UTF-8 with "\n" line breaks at the end.
 */
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/platform/command_line.h"
#include "client/platform/process_runner.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a Windows handle. Some calls report failure as null (CreateEventW), others as
// INVALID_HANDLE_VALUE (CreateFileW); both are stored as null, so one bool test covers them.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) noexcept {
        if (h_) CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

  private:
    HANDLE h_ = nullptr;
};

// Call it straight after the failing function, since a further API call may overwrite the last
// error.
[[noreturn]] void fail(const std::string& what) {
    throw ProcessError(what + ": " + system_error_text(GetLastError()));
}

// Text the way the POSIX side delivers it: line breaks are "\n".
std::string as_text(const std::string& bytes, OutputEncoding encoding) {
    // Decoding waits for the complete output, so a multi-byte character split between two reads is
    // still whole here.
    std::string text = encoding == OutputEncoding::utf8 ? utf8_to_utf8(bytes) : oem_to_utf8(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone "\r" counts as a line break too: "a\r\nb\rc" becomes "a\nb\nc".
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The parent's end of one output pipe, read with overlapped I/O so that one thread can
// drain stdout and stderr together and still keep a deadline. Anonymous pipes cannot do
// overlapped reads, hence a uniquely named one.
class PipeReader {
  public:
    PipeReader() {
        static std::atomic<unsigned> counter{0};
        const std::wstring name = L"\\\\.\\pipe\\pelora-run-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(counter.fetch_add(1));
        // Creation fails if the name is already taken, and one instance is the limit, so no second
        // server can share the pipe. With no security attributes, the read end is not inherited by
        // children.
        pipe_.reset(CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
            64 * 1024, 0, nullptr));
        if (!pipe_) fail("CreateNamedPipeW");
        // Manual-reset and initially unset. ReadFile clears it when a read begins, so no code here
        // resets it.
        event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) fail("CreateEventW");
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // The child's end is the inheritable one, and is opened without FILE_FLAG_OVERLAPPED
        // because ordinary programs write to their standard handles synchronously.
        child_end_.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!child_end_) fail("CreateFileW(pipe)");
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    // The kernel writes into overlapped_ and buffer_ until a pending read is over.
    ~PipeReader() { cancel(); }

    HANDLE child_end() const { return child_end_.get(); }
    void close_child_end() { child_end_.reset(); }
    HANDLE event() const { return event_.get(); }
    bool done() const { return done_; }
    const std::string& data() const { return data_; }

    // Issues reads until one is pending or the pipe has ended.
    void start() {
        // A read may finish at once; its bytes are appended and the next read is issued. The
        // method returns with either pending_ or done_ set, which the wait loop in run relies on.
        while (!done_) {
            overlapped_ = {};
            overlapped_.hEvent = event_.get();
            if (ReadFile(pipe_.get(), buffer_, sizeof buffer_, nullptr, &overlapped_)) {
                DWORD n = 0;
                if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) {
                    done_ = true;
                    return;
                }
                data_.append(buffer_, n);
                continue;
            }
            if (GetLastError() == ERROR_IO_PENDING) {
                pending_ = true;
                return;
            }
            done_ = true;  // ERROR_BROKEN_PIPE: every writer has closed its end
        }
    }

    // The event fired: collect the read and issue the next.
    void complete() {
        if (!pending_) return;
        pending_ = false;
        DWORD n = 0;
        // FALSE means no waiting: the event has already announced the end of the read. A failure,
        // such as the writer having closed the pipe, is taken as the end of the output.
        if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) {
            done_ = true;
            return;
        }
        data_.append(buffer_, n);
        start();
    }

    void cancel() noexcept {
        if (!pending_) return;
        // This merely requests cancellation. The waiting GetOverlappedResult below returns once
        // the kernel has finished with the buffer, so the object can then be destroyed. Bytes from
        // the cancelled read are dropped.
        CancelIoEx(pipe_.get(), &overlapped_);
        DWORD n = 0;
        GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
        pending_ = false;
        done_ = true;
    }

  private:
    Handle pipe_;
    Handle event_;
    Handle child_end_;
    OVERLAPPED overlapped_{};
    char buffer_[16 * 1024];
    std::string data_;
    // True while a read is outstanding; overlapped_ and buffer_ must not be touched or freed in
    // that time.
    bool pending_ = false;
    bool done_ = false;
};

// Kills the child and whatever it started, unless told the child has ended.
class ChildGuard {
  public:
    // Borrows both handles, so their owners must outlive the guard; run declares it after them for
    // that reason. A null job is allowed.
    ChildGuard(HANDLE process, HANDLE job) : process_(process), job_(job) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (!finished_) kill();
    }
    void kill() noexcept {
        // Without a usable job, the process alone is ended and its descendants are not reached.
        if (!job_ || !TerminateJobObject(job_, 1)) TerminateProcess(process_, 1);
        // Termination is asynchronous; the wait gives it time to take effect, but at most five
        // seconds.
        WaitForSingleObject(process_, 5000);
        finished_ = true;
    }
    void finished() { finished_ = true; }

  private:
    HANDLE process_;
    HANDLE job_;
    bool finished_ = false;
};

DWORD wait_ms(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return INFINITE;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // INFINITE is itself a DWORD value meaning no limit, so a very long time-out is capped one
    // below it. The remainder is waited for when the loop comes round again.
    return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

// Inheritable handles exist only while this is held, so no other child started by this
// process inherits another's pipe ends (which would keep that pipe open past its writer's
// exit). The handle list of the start-up info says the same to Windows itself.
std::mutex& spawn_mutex() {
    static std::mutex m;
    return m;
}

class WinProcessRunner : public ProcessRunner {
  public:
    ProcessResult run(const std::vector<std::string>& argv, const RunOptions& options) override {
        if (argv.empty()) throw ProcessError("empty command line");
        std::optional<Clock::time_point> deadline;
        // Taken before the launch, so time spent starting the program counts against the time-out.
        if (options.timeout) deadline = Clock::now() + *options.timeout;

        // Not const, because CreateProcessW may modify the command line buffer.
        std::wstring line = to_wide(windows_command_line(argv));
        const std::wstring cwd = to_wide(options.cwd);

        Handle job(CreateJobObjectW(nullptr, nullptr));
        PROCESS_INFORMATION info{};
        // Declared before the guard, so on an exception the child is killed first and the pending
        // reads are cancelled afterwards.
        PipeReader out, err;
        {
            std::lock_guard lock(spawn_mutex());
            SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
            Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!input) fail("CreateFileW(NUL)");

            // The attribute list keeps a pointer to this array, not a copy, so it must live until
            // the list is deleted.
            HANDLE inherited[3] = {input.get(), out.child_end(), err.child_end()};
            SIZE_T size = 0;
            // This call is expected to fail; it is made to learn the size the list needs.
            InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
            std::vector<char> storage(size);
            auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
            if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
                fail("InitializeProcThreadAttributeList");
            const bool listed =
                UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          inherited, sizeof inherited, nullptr, nullptr);

            STARTUPINFOEXW startup{};
            startup.StartupInfo.cb = sizeof startup;
            startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdInput = input.get();
            startup.StartupInfo.hStdOutput = out.child_end();
            startup.StartupInfo.hStdError = err.child_end();
            if (listed) startup.lpAttributeList = attributes;

            // Suspended until it is in the job, so a time-out also reaches its children.
            const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
            const BOOL started =
                CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info);
            // Saved at once, before the clean-up calls below can replace it.
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(attributes);
            // Once the child has its own copies, the parent must let go of these; otherwise the
            // pipe would never report that its writers are gone.
            out.close_child_end();
            err.close_child_end();
            if (!started) {
                throw ProcessError(argv[0] + ": " + system_error_text(error));
            }
        }
        Handle process(info.hProcess);
        Handle thread(info.hThread);
        // A failed assignment is not fatal: the job is dropped, and the guard falls back to ending
        // the process alone.
        if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
        // Set up before the thread is resumed, so even a child that is still suspended gets
        // cleaned up if something throws.
        ChildGuard guard(process.get(), job.get());
        ResumeThread(thread.get());

        out.start();
        err.start();
        while (!out.done() || !err.done()) {
            PipeReader* readers[2];
            HANDLE events[2];
            DWORD count = 0;
            // Finished readers are left out and the arrays stay packed. If out is done, err moves
            // to index 0 with count 1, and a wake-up at index 0 still finds the right reader.
            for (PipeReader* r : {&out, &err}) {
                if (r->done()) continue;
                readers[count] = r;
                events[count++] = r->event();
            }
            const DWORD woke = WaitForMultipleObjects(count, events, FALSE, wait_ms(deadline));
            if (woke == WAIT_TIMEOUT) timed_out(argv, guard, out, err);
            // WAIT_FAILED is the largest DWORD, so this comparison catches it before the value is
            // used as an index.
            if (woke >= WAIT_OBJECT_0 + count) fail("WaitForMultipleObjects");
            readers[woke - WAIT_OBJECT_0]->complete();
        }
        // Closed pipes do not prove that the program has exited, since it may close its output and
        // run on; the same deadline covers this wait.
        const DWORD woke = WaitForSingleObject(process.get(), wait_ms(deadline));
        if (woke == WAIT_TIMEOUT) timed_out(argv, guard, out, err);
        if (woke != WAIT_OBJECT_0) fail("WaitForSingleObject");
        // From here the guard leaves things alone. The job has no kill-on-close limit, so
        // background processes the program left behind keep running.
        guard.finished();

        DWORD code = 0;
        if (!GetExitCodeProcess(process.get(), &code)) fail("GetExitCodeProcess");
        ProcessResult result;
        // Large codes turn negative: 0xC0000005 becomes -1073741819.
        result.exit_code = static_cast<int>(code);
        result.out = as_text(out.data(), options.encoding);
        result.err = as_text(err.data(), options.encoding);
        return result;
    }

  private:
    [[noreturn]] static void timed_out(const std::vector<std::string>& argv, ChildGuard& guard,
                                       PipeReader& out, PipeReader& err) {
        // Ends the writers before the reads are cancelled. It also marks the guard as finished, so
        // its destructor does not kill a second time.
        guard.kill();
        out.cancel();
        err.cancel();
        throw ProcessTimeout(argv[0] + ": timed out");
    }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_process_runner() {
    return std::make_unique<WinProcessRunner>();
}

}  // namespace client::platform
