/*
 * Records why the process dies and lets its guard take a minidump. Installing fills the folder and
 * header texts, creates the events shared with the guard, and then sets an unhandled-exception
 * filter and a terminate handler. Both lead to one record writer working in fixed buffers; when it
 * was given exception pointers, it asks the guard for a dump once the record is closed.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>

#include "client/platform/crash_dump_win.h"
#include "client/platform/crash_handler.h"
#include "client/platform/crash_text.h"

namespace client::platform {
namespace {

// Filled once at install; only read by the filter.
wchar_t folder_text[1024];
char header_text[512];
// Shared by the filter and the terminate handler, so whichever comes first writes the only record.
std::atomic<bool> handling{false};

// 100 ns ticks since 1601 to seconds since 1970.
std::uint64_t unix_seconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 1970-01-01 is tick 116444736000000000; divided by ten million that is 11644473600, which
    // leaves 0.
    return ticks / 10'000'000ULL - 11'644'473'600ULL;
}

// Appends at `size` and moves it on, dropping what would leave no room for the NUL. Each char is
// widened alone, which suits ASCII only.
void add_wide(wchar_t* out, std::size_t& size, std::size_t limit, const char* ascii) {
    while (*ascii && size + 1 < limit) out[size++] = static_cast<wchar_t>(*ascii++);
    out[size] = L'\0';
}

void write_record(DWORD code, std::uint64_t address, std::uint64_t instruction,
                  EXCEPTION_POINTERS* pointers) {
    const std::uint64_t seconds = unix_seconds();
    CrashText name;
    // record_of finds the file by this prefix and by the process id before .txt, so the name must
    // change in both places together.
    name.add("\\unreported-");
    name.add_decimal(seconds);
    name.add_char('-');
    name.add_decimal(GetCurrentProcessId());
    name.add(".txt");
    name.add_char('\0');
    wchar_t path[1100];
    std::size_t size = 0;
    while (folder_text[size] && size + 1 < 1024) {
        path[size] = folder_text[size];
        ++size;
    }
    path[size] = L'\0';
    add_wide(path, size, sizeof path / sizeof path[0], name.data());

    const HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Without a record the guard has nothing to read, so it is not asked either.
    if (file == INVALID_HANDLE_VALUE) return;
    static CrashText text;
    text.clear();
    text.add("PeloraVPN crash\r\ntime=");
    text.add_utc(seconds);
    text.add("\r\n");
    text.add(header_text);
    text.add("exception=");
    text.add_hex(code);
    text.add("\r\naddress=");
    text.add_hex(address);
    text.add("\r\ninstruction=");
    text.add_hex(instruction);
    text.add("\r\nthread=");
    // The guard reads this number as decimal and the exception pointers as hex, looking both up by
    // their keys.
    text.add_decimal(GetCurrentThreadId());
    text.add("\r\nstack=");
    void* frames[48];
    const USHORT count = RtlCaptureStackBackTrace(0, 48, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        if (i > 0) text.add_char(' ');
        text.add_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    text.add("\r\n");
    // What the guard needs to write a minidump of this thread from outside.
    text.add(DUMP_POINTERS_KEY);
    text.add_hex(reinterpret_cast<std::uintptr_t>(pointers));
    text.add("\r\n");
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    // Closed before asking, as the file was opened without sharing and the guard must read it and
    // append to it. The pointers stay valid meanwhile because this thread waits inside the filter.
    CloseHandle(file);
    if (pointers) ask_guard_for_dump();
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* pointers) {
    if (!handling.exchange(true)) {
        const auto* record = pointers ? pointers->ExceptionRecord : nullptr;
        std::uint64_t address = 0;
        // An access violation names the address it touched in its second parameter.
        if (record && record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
            record->NumberParameters >= 2)
            address = record->ExceptionInformation[1];
        write_record(record ? record->ExceptionCode : 0, address,
                     record ? reinterpret_cast<std::uintptr_t>(record->ExceptionAddress) : 0,
                     pointers);
    }
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void on_terminate() {
    // There is no exception record here, so the pointers are null and no dump is asked for.
    if (!handling.exchange(true)) write_record(0xE0000001u, 0, 0, nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    // TerminateProcess is not declared as never returning; the loop keeps the [[noreturn]]
    // promise.
    for (;;) {
    }
}

}  // namespace

void install_crash_handler(const std::filesystem::path& folder, std::string_view version) noexcept {
    try {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const std::wstring where = folder.wstring();
        // Counted in characters, not bytes: the longest folder accepted has 959, which leaves room
        // for the file name. Beyond that nothing is installed.
        if (where.size() + 64 >= sizeof folder_text / sizeof folder_text[0]) return;
        std::memcpy(folder_text, where.c_str(), (where.size() + 1) * sizeof(wchar_t));

        // The image's link time stamp and size: what a symbol store files an executable under.
        const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        CrashText header;
        header.add("version=");
        header.add(std::string(version).c_str());
        header.add("\r\nbuild=");
        header.add_hex(nt->FileHeader.TimeDateStamp);
        header.add_char('-');
        header.add_hex(nt->OptionalHeader.SizeOfImage);
        header.add("\r\nbase=");
        header.add_hex(reinterpret_cast<std::uintptr_t>(base));
        header.add("\r\n");
        const std::size_t size = std::min<std::size_t>(header.size(), sizeof header_text - 1);
        std::memcpy(header_text, header.data(), size);
        header_text[size] = '\0';

        // The events come before the filter: a crash that found their handles null would end
        // without asking for a dump.
        prepare_dump_request();
        SetUnhandledExceptionFilter(on_unhandled);
        std::set_terminate(on_terminate);
    } catch (...) {
        // Without a filter the process still ends as it would have; the guard still restores.
    }
}

}  // namespace client::platform
