// dbghelp.h needs the types of windows.h first.
#include <windows.h>

#include <dbghelp.h>

#include <fstream>
#include <string>

#include "client/platform/crash_dump_win.h"

namespace client::platform {
namespace {

// Stacks hold what the threads were working on (a password, a session token): filtered down to
// the pointers a stack trace needs, the dump keeps no secret of the user's.
constexpr MINIDUMP_TYPE DUMP_KIND =
    static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpFilterMemory);

HANDLE request_event = nullptr;
HANDLE done_event = nullptr;

std::wstring event_name(const wchar_t* what, unsigned long pid) {
    return std::wstring(L"Local\\PeloraVPN-dump-") + what + L"-" + std::to_wstring(pid);
}

// The newest unreported record of `pid`, whose lines name the thread and exception.
std::filesystem::path record_of(unsigned long pid, const std::filesystem::path& folder) {
    std::filesystem::path newest;
    const std::string suffix = "-" + std::to_string(pid) + ".txt";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("unreported-") && name.ends_with(suffix) &&
            (newest.empty() || name > newest.filename().string()))
            newest = it->path();
    }
    return newest;
}

std::uint64_t value_after(const std::string& text, const std::string& key, int base) {
    const auto at = text.find(key);
    if (at == std::string::npos) return 0;
    try {
        return std::stoull(text.substr(at + key.size()), nullptr, base);
    } catch (...) {
        return 0;
    }
}

}  // namespace

void prepare_dump_request() noexcept {
    const unsigned long pid = GetCurrentProcessId();
    request_event = CreateEventW(nullptr, TRUE, FALSE, event_name(L"request", pid).c_str());
    done_event = CreateEventW(nullptr, TRUE, FALSE, event_name(L"done", pid).c_str());
}

void ask_guard_for_dump() noexcept {
    if (!request_event || !done_event) return;
    SetEvent(request_event);
    WaitForSingleObject(done_event, 10'000);
}

void* open_dump_request(unsigned long pid) noexcept {
    return OpenEventW(SYNCHRONIZE, FALSE, event_name(L"request", pid).c_str());
}

bool write_requested_dump(void* process, unsigned long pid,
                          const std::filesystem::path& folder) noexcept {
    bool written = false;
    std::error_code ec;
    try {
        const auto record = record_of(pid, folder);
        if (!record.empty()) {
            std::ifstream in(record, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            MINIDUMP_EXCEPTION_INFORMATION exception{};
            exception.ThreadId = static_cast<DWORD>(value_after(text, "thread=", 10));
            exception.ExceptionPointers =
                reinterpret_cast<PEXCEPTION_POINTERS>(value_after(text, DUMP_POINTERS_KEY, 16));
            // The pointers are addresses in the client, read from there.
            exception.ClientPointers = TRUE;
            auto dump = record;
            dump.replace_extension(".dmp");
            const HANDLE file = CreateFileW(dump.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                written = MiniDumpWriteDump(static_cast<HANDLE>(process), pid, file, DUMP_KIND,
                                            exception.ExceptionPointers ? &exception : nullptr,
                                            nullptr, nullptr) != FALSE;
                const DWORD error = written ? 0 : GetLastError();
                CloseHandle(file);
                if (!written) std::filesystem::remove(dump, ec);
                // The record says what came of it, for whoever reads it next.
                std::ofstream(record, std::ios::binary | std::ios::app)
                    << "minidump=" << (written ? "written" : "failed " + std::to_string(error))
                    << "\r\n";
            }
        }
    } catch (...) {
    }
    // The client waits for this whatever came of the dump.
    if (HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name(L"done", pid).c_str())) {
        SetEvent(done);
        CloseHandle(done);
    }
    return written;
}

}  // namespace client::platform
