/*
 * Walks a snapshot of the system's threads, keeps those of this process and compares their
 * descriptions, converted to UTF-8, with the name. The result is 0 when the description call or
 * the snapshot is unavailable.
 */
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include "client/platform/wide_text_win.h"
#include "support/thread_names.h"

namespace test_support {

int count_threads_named(const std::string& name) {
    // GetThreadDescription exists only from Windows 10 1607 on.
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, because a direct import would keep the program from loading where the
    // function does not exist.
    auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get) return 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        // A thread may have ended since the snapshot was taken.
        if (!thread) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get(thread, &description)) && description) {
            if (client::platform::to_utf8(description) == name) ++count;
            // The system allocates the text for the caller, who must release it with LocalFree.
            LocalFree(description);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace test_support
