/*
 * Converts text between UTF-8, UTF-16 and the OEM code page, and turns system error codes into
 * UTF-8 text. Byte-to-byte conversions go through UTF-16: decode widens the bytes, to_utf8 narrows
 * them again. Empty input and failed conversions both give an empty string, so callers cannot tell
 * them apart.
 */
#include "client/platform/wide_text_win.h"

#include <windows.h>

#include <climits>
#include <string>

namespace client::platform {

namespace {

std::wstring decode(unsigned code_page, std::string_view bytes) {
    if (bytes.empty()) return {};
    // The Win32 conversion calls count in int.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) bytes = bytes.substr(0, INT_MAX);
    const int size = static_cast<int>(bytes.size());
    // The first call only counts the characters, the second fills a string of that size. As the
    // input size is explicit, no terminator is counted or written.
    const int n = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), n);
    return wide;
}

}  // namespace

std::wstring to_wide(std::string_view utf8) { return decode(CP_UTF8, utf8); }

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    if (wide.size() > static_cast<std::size_t>(INT_MAX)) wide = wide.substr(0, INT_MAX);
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

unsigned pick_oem_code_page(const std::optional<std::wstring>& registry_oemcp, unsigned reported) {
    // Five digits hold the highest 16-bit code page number, 65535, and keep the sum below from
    // overflowing.
    if (!registry_oemcp || registry_oemcp->empty() || registry_oemcp->size() > 5) return reported;
    unsigned page = 0;
    for (const wchar_t c : *registry_oemcp) {
        if (c < L'0' || c > L'9') return reported;
        // "936" builds up as 9, 93, 936.
        page = page * 10 + static_cast<unsigned>(c - L'0');
    }
    // Zero is refused because it is no page of its own but CP_ACP, the ANSI default.
    return page != 0 && IsValidCodePage(page) ? page : reported;
}

unsigned system_oem_code_page() {
    // The initialiser runs once, even when threads race to it, so a later registry change is not
    // seen until the process restarts.
    static const unsigned page = [] {
        wchar_t text[16] = {};
        DWORD size = sizeof text;
        std::optional<std::wstring> registry;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                         L"OEMCP", RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS)
            registry = text;
        return pick_oem_code_page(registry, GetOEMCP());
    }();
    return page;
}

std::string oem_to_utf8(std::string_view bytes) {
    return to_utf8(decode(system_oem_code_page(), bytes));
}

// Valid text comes back unchanged; the round trip exists for the replacement of invalid bytes.
std::string utf8_to_utf8(std::string_view bytes) { return to_utf8(decode(CP_UTF8, bytes)); }

std::string system_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // ALLOCATE_BUFFER makes the call write the address of its own allocation into buffer, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 in place,
    // since no arguments are passed.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n > 0 && buffer) text.assign(buffer, n);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    // A code without a message still shows its number, as in "system error 12345".
    if (text.empty()) return "system error " + std::to_string(code);
    return to_utf8(text);
}

}  // namespace client::platform
