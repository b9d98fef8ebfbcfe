#include <windows.h>

#include <string>

#include "client/tunnel/hub.h"

namespace client::proxy {

void set_current_thread_name(const char* name) noexcept {
    // SetThreadDescription exists only from Windows 10 1607 on: look it up instead of linking.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto fn = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (!fn) return;
    std::wstring wide;
    for (const char* p = name; *p; ++p)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    fn(GetCurrentThread(), wide.c_str());
}

}  // namespace client::proxy
