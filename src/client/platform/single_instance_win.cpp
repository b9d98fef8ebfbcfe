#include <windows.h>

#include <string_view>
#include <system_error>
#include <thread>

#include "client/platform/single_instance.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

constexpr std::string_view KNOCK = "show\n";
constexpr std::string_view ANSWER = "ok\n";

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Pipe names are machine-wide: the session id keeps two signed-in users apart, as the "Local"
// namespace does for the mutex.
std::wstring pipe_name(const std::string& name) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return L"\\\\.\\pipe\\" + to_wide(name) + L"-" + std::to_wstring(session);
}

bool read_exact(HANDLE h, std::string_view want) {
    std::string got;
    char buf[16];
    while (got.size() < want.size()) {
        DWORD n = 0;
        if (!ReadFile(h, buf, static_cast<DWORD>(std::min(sizeof buf, want.size() - got.size())),
                      &n, nullptr) ||
            n == 0)
            return false;
        got.append(buf, n);
    }
    return got == want;
}

bool write_all(HANDLE h, std::string_view data) {
    DWORD n = 0;
    return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) &&
           n == data.size();
}

void serve(HANDLE pipe, const std::function<void()>& on_knock) {
    for (;;) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        if (read_exact(pipe, KNOCK)) {
            on_knock();
            write_all(pipe, ANSWER);
            FlushFileBuffers(pipe);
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
    state_->mutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + to_wide(name)).c_str());
    if (!state_->mutex) fail("CreateMutexW");
    state_->primary = GetLastError() != ERROR_ALREADY_EXISTS;
    // A later start lets go at once: its handle would keep the claim alive after the holder.
    if (!state_->primary) {
        CloseHandle(state_->mutex);
        state_->mutex = nullptr;
    }
}

SingleInstance::~SingleInstance() {
    if (state_->mutex) CloseHandle(state_->mutex);
}

bool SingleInstance::primary() const { return state_->primary; }

void SingleInstance::listen(std::function<void()> on_knock) {
    if (!state_->primary)
        throw std::system_error(ERROR_ACCESS_DENIED, std::system_category(), "not the holder");
    // FIRST_PIPE_INSTANCE: a pipe someone else made under our name is never ours to serve.
    HANDLE pipe = CreateNamedPipeW(
        state_->pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0,
        nullptr);
    if (pipe == INVALID_HANDLE_VALUE) fail("CreateNamedPipeW");
    std::thread([pipe, on_knock = std::move(on_knock)] {
        try {
            serve(pipe, on_knock);
        } catch (...) {
            // A later start then just finds nobody answering; this one keeps running.
        }
    }).detach();
}

bool SingleInstance::knock(std::chrono::milliseconds wait) noexcept {
    try {
        // Windows lets only the foreground program hand the foreground on: this start is what
        // the user just launched, the holder may sit in the background.
        AllowSetForegroundWindow(ASFW_ANY);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        do {
            HANDLE h = CreateFileW(state_->pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                const bool answered = write_all(h, KNOCK) && read_exact(h, ANSWER);
                CloseHandle(h);
                return answered;
            }
            // Busy with another knock, or not listening yet: the holder claims first and
            // listens once its window exists.
            if (GetLastError() == ERROR_PIPE_BUSY)
                WaitNamedPipeW(state_->pipe.c_str(), 100);
            else
                Sleep(50);
        } while (std::chrono::steady_clock::now() < deadline);
    } catch (...) {
    }
    return false;
}

}  // namespace client::platform
