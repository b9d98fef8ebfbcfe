#include <windows.h>

#include <string_view>
#include <system_error>
#include <thread>

#include "client/platform/single_instance.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view KNOCK = "show\n";
constexpr std::string_view ANSWER = "ok\n";

[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError()) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// Pipe names are machine-wide: the session id keeps two signed-in users apart, as the "Local"
// namespace does for the mutex.
std::wstring pipe_name(const std::string& name) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return L"\\\\.\\pipe\\" + to_wide(name) + L"-" + std::to_wstring(session);
}

DWORD millis_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One overlapped read or write that gives up at `deadline`: a peer that is stopped in a
// debugger or hangs must not hold this thread. The OVERLAPPED lives on this stack, so a
// cancelled call is waited for before returning.
bool transfer(HANDLE h, bool write, char* data, DWORD size, DWORD& done,
              Clock::time_point deadline) {
    done = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return false;
    const BOOL ok =
        write ? WriteFile(h, data, size, nullptr, &ov) : ReadFile(h, data, size, nullptr, &ov);
    bool started = ok != FALSE;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        started = true;
        if (WaitForSingleObject(ov.hEvent, millis_left(deadline)) != WAIT_OBJECT_0)
            CancelIoEx(h, &ov);
    }
    const bool finished = started && GetOverlappedResult(h, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return finished;
}

bool read_exact(HANDLE h, std::string_view want, Clock::time_point deadline) {
    std::string got;
    char buf[16];
    while (got.size() < want.size()) {
        DWORD n = 0;
        const auto ask = static_cast<DWORD>(std::min(sizeof buf, want.size() - got.size()));
        if (!transfer(h, false, buf, ask, n, deadline) || n == 0) return false;
        got.append(buf, n);
    }
    return got == want;
}

bool write_all(HANDLE h, std::string_view data, Clock::time_point deadline) {
    std::string copy(data);
    DWORD n = 0;
    return transfer(h, true, copy.data(), static_cast<DWORD>(copy.size()), n, deadline) &&
           n == copy.size();
}

// Waits for the next later start; false when the pipe is gone.
bool accept_next(HANDLE pipe) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return false;
    bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
    if (!connected) {
        const DWORD error = GetLastError();
        DWORD n = 0;
        connected = error == ERROR_PIPE_CONNECTED ||
                    (error == ERROR_IO_PENDING && GetOverlappedResult(pipe, &ov, &n, TRUE));
    }
    CloseHandle(ov.hEvent);
    return connected;
}

void serve(HANDLE pipe, const std::function<bool()>& on_knock, std::chrono::milliseconds step) {
    while (accept_next(pipe)) {
        if (read_exact(pipe, KNOCK, Clock::now() + step) && on_knock() &&
            write_all(pipe, ANSWER, Clock::now() + step)) {
            // Disconnecting drops what the peer has not read yet: wait for it to hang up.
            char rest[1];
            DWORD n = 0;
            transfer(pipe, false, rest, sizeof rest, n, Clock::now() + step);
        }
        DisconnectNamedPipe(pipe);
    }
}

}  // namespace

struct SingleInstance::State {
    std::wstring pipe;
    HANDLE mutex = nullptr;
    bool primary = false;
};

SingleInstance::SingleInstance(const std::string& name, const std::filesystem::path&)
    : state_(std::make_unique<State>()) {
    state_->pipe = pipe_name(name);
    // The mutex goes with the last handle to it, so a crashed holder leaves nothing behind.
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + to_wide(name)).c_str());
    const DWORD error = GetLastError();
    switch (read_mutex_claim(mutex != nullptr, error)) {
        case MutexClaim::ours:
            state_->mutex = mutex;
            state_->primary = true;
            break;
        case MutexClaim::another_copy:
            // A later start lets go at once: its handle would keep the claim alive after the
            // holder.
            if (mutex) CloseHandle(mutex);
            break;
        case MutexClaim::failed:
            fail("CreateMutexW", error);
    }
}

SingleInstance::~SingleInstance() {
    if (state_->mutex) CloseHandle(state_->mutex);
}

bool SingleInstance::primary() const { return state_->primary; }

void SingleInstance::listen(std::function<bool()> on_knock, std::chrono::milliseconds step) {
    if (!state_->primary)
        throw std::system_error(ERROR_ACCESS_DENIED, std::system_category(), "not the holder");
    // FIRST_PIPE_INSTANCE: a pipe someone else made under our name is never ours to serve.
    HANDLE pipe = CreateNamedPipeW(
        state_->pipe.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0,
        nullptr);
    if (pipe == INVALID_HANDLE_VALUE) fail("CreateNamedPipeW");
    std::thread([pipe, step, on_knock = std::move(on_knock)] {
        try {
            serve(pipe, on_knock, step);
        } catch (...) {
            // A later start then just finds nobody answering; this one keeps running.
        }
    }).detach();
}

bool SingleInstance::knock(std::chrono::milliseconds step) noexcept {
    try {
        // Windows lets only the foreground program hand the foreground on: this start is what
        // the user just launched, the holder may sit in the background.
        AllowSetForegroundWindow(ASFW_ANY);
        const auto reach_by = Clock::now() + step;
        HANDLE h = INVALID_HANDLE_VALUE;
        for (;;) {
            h = CreateFileW(state_->pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE) break;
            const DWORD error = GetLastError();
            // A holder with other rights (elevated) runs, but this start may not reach it.
            if (error == ERROR_ACCESS_DENIED || Clock::now() >= reach_by) return false;
            // Busy with another knock, or not listening yet: the holder claims first and
            // opens its pipe right after.
            if (error == ERROR_PIPE_BUSY)
                // 0 would mean the pipe's default wait.
                WaitNamedPipeW(state_->pipe.c_str(),
                               std::max<DWORD>(1, std::min<DWORD>(100, millis_left(reach_by))));
            else
                Sleep(50);
        }
        const bool answered =
            write_all(h, KNOCK, Clock::now() + step) && read_exact(h, ANSWER, Clock::now() + step);
        CloseHandle(h);
        return answered;
    } catch (...) {
    }
    return false;
}

}  // namespace client::platform
