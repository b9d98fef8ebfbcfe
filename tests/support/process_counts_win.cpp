/*
 * Takes both counts from the Windows API and returns -1 when the snapshot or the handle query
 * fails.
 */
#include <windows.h>

#include <tlhelp32.h>

#include "support/process_counts.h"

namespace test_support {

int thread_count() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system whatever process id was passed, hence the
        // owner check.
        n += entry.th32OwnerProcessID == self;
    }
    CloseHandle(snapshot);
    return n;
}

// Every kernel handle counts: sockets, files, events and threads alike.
int descriptor_count() {
    DWORD handles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
}

}  // namespace test_support
