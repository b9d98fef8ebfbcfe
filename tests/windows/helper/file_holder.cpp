// Stand-ins for the installer checks: programs that keep installed files in use.
//   file_holder hold PATH FLAG   opens PATH as a running program's image is held (read, others
//                                may only read), prints "held", keeps it until FLAG exists
//   file_holder service          runs as a Windows service that holds its own program file the
//                                same way until the service is stopped (the tunnel service
//                                runs wireguard.exe from the install folder)
// Anything else exits 0 at once, so it can also stand in for wireguard.exe and wg.exe.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

HANDLE hold(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;

void report(DWORD state) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    if (code == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING);
        SetEvent(stop_event);
    }
    return NO_ERROR;
}

void WINAPI service_main(DWORD, wchar_t**) {
    status_handle = RegisterServiceCtrlHandlerExW(L"", control, nullptr);
    if (!status_handle) return;
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const HANDLE image = hold(self);
    report(SERVICE_RUNNING);
    WaitForSingleObject(stop_event, INFINITE);
    if (image != INVALID_HANDLE_VALUE) CloseHandle(image);
    report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"hold" && argc == 4) {
        const HANDLE file = hold(argv[2]);
        if (file == INVALID_HANDLE_VALUE) {
            std::printf("cannot open: error %lu\n", GetLastError());
            return 1;
        }
        std::printf("held\n");
        std::fflush(stdout);
        while (GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) Sleep(100);
        CloseHandle(file);
        return 0;
    }
    if (mode == L"service") {
        wchar_t name[] = L"";
        const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
        return StartServiceCtrlDispatcherW(table) ? 0 : 1;
    }
    return 0;
}
