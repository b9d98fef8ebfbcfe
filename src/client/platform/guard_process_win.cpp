#include <windows.h>

#include <system_error>
#include <thread>

#include "client/platform/command_line.h"
#include "client/platform/crash_dump_win.h"
#include "client/platform/guard_process.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail_last(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

struct GuardChild::State {
    HANDLE process = nullptr;
    DWORD pid = 0;
    ~State() {
        if (process) CloseHandle(process);
    }
};

GuardChild::GuardChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
GuardChild::~GuardChild() = default;

std::filesystem::path own_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) fail_last("GetModuleFileNameW");
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::unique_ptr<GuardChild> GuardChild::start(const std::filesystem::path& exe,
                                              const std::vector<std::string>& args) {
    std::vector<std::string> argv{to_utf8(exe.wstring())};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = to_wide(windows_command_line(argv));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A window-less program: no busy cursor while Windows waits for a window that never comes.
    startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
    PROCESS_INFORMATION info{};
    // Out of our job where the job allows it: a launcher's job that ends with us would take
    // the guard along. No handles are inherited.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
        ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                            nullptr, &startup, &info);
    if (!ok) fail_last("CreateProcessW");
    CloseHandle(info.hThread);
    auto state = std::make_unique<State>();
    state->process = info.hProcess;
    state->pid = info.dwProcessId;
    return std::unique_ptr<GuardChild>(new GuardChild(std::move(state)));
}

unsigned long GuardChild::pid() const { return state_->pid; }

bool GuardChild::running() { return WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT; }

void GuardChild::stop(std::chrono::milliseconds wait) noexcept {
    if (!running()) return;
    TerminateProcess(state_->process, 0);
    WaitForSingleObject(state_->process, static_cast<DWORD>(wait.count()));
}

bool wait_for_process_end(unsigned long pid, const std::filesystem::path& dump_folder,
                          const std::function<void()>& doomed) {
    // Reading its memory is what a minidump needs; waiting alone needs only SYNCHRONIZE.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(pid));
    if (!process) process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    HANDLE request = dump_folder.empty() ? nullptr : static_cast<HANDLE>(open_dump_request(pid));
    DWORD rc;
    for (;;) {
        const HANDLE handles[2] = {process, request};
        rc = WaitForMultipleObjects(request ? 2 : 1, handles, FALSE, INFINITE);
        if (rc != WAIT_OBJECT_0 + 1) break;
        // The user's network first: a minidump takes a second or more.
        if (doomed) doomed();
        write_requested_dump(process, pid, dump_folder);
        CloseHandle(request);
        request = nullptr;
    }
    if (request) CloseHandle(request);
    CloseHandle(process);
    return rc == WAIT_OBJECT_0;
}

std::unique_ptr<GuardClaim> GuardClaim::take(const std::filesystem::path& file,
                                             std::chrono::milliseconds wait) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Opened without sharing: a second holder gets a sharing violation until we close it.
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return std::unique_ptr<GuardClaim>(new GuardClaim(reinterpret_cast<std::intptr_t>(h)));
        if (GetLastError() != ERROR_SHARING_VIOLATION ||
            std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(20ms);
    }
}

GuardClaim::~GuardClaim() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace client::platform
