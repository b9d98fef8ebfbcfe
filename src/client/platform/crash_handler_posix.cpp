/*
 * Leaves a short text record when the process dies of a fatal signal. Installing does ahead of
 * time what needs the heap or the loader: it stores the folder and a finished header in static
 * buffers and registers the handler last. The handler builds the file name and then the record in
 * one static buffer, writes it with plain system calls, and raises the signal again under its
 * default action, so the process still ends by it.
 */
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "client/platform/crash_handler.h"
#include "client/platform/crash_text.h"

namespace client::platform {
namespace {

// SIGABRT also covers std::terminate, which calls abort by default.
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Filled once at install; only read by the handler.
char folder_text[2048];
char header_text[512];
// Set by the first fatal signal and not cleared: a later one, from another thread or from the
// handler itself, skips the record and goes straight to the default action.
std::atomic<bool> handling{false};

#if defined(__x86_64__)
std::uint64_t instruction_of(void* context) {
    return static_cast<std::uint64_t>(
        static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
}
#elif defined(__aarch64__)
std::uint64_t instruction_of(void* context) {
    return static_cast<ucontext_t*>(context)->uc_mcontext.pc;
}
#else
std::uint64_t instruction_of(void*) { return 0; }
#endif

struct Image {
    std::uintptr_t base = 0;
    std::string build_id;
};

// The executable's load address and its GNU build id, which name the symbols that fit.
int find_image(dl_phdr_info* info, size_t, void* data) {
    auto* image = static_cast<Image*>(data);
    // What to take off a stack address to find it in the executable's symbols; 0 when the
    // executable is not position-independent.
    image->base = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        const auto* end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const auto* name = at + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to four bytes: a note with a 4-byte name and a
            // 20-byte id takes 12 + 4 + 20 = 36 bytes, and the id prints as 40 hex digits.
            const auto* desc = name + ((note->n_namesz + 3) & ~3u);
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                static const char hex[] = "0123456789abcdef";
                for (unsigned j = 0; j < note->n_descsz; ++j) {
                    image->build_id += hex[desc[j] >> 4];
                    image->build_id += hex[desc[j] & 0xf];
                }
                // A non-zero return stops dl_iterate_phdr, so the libraries listed after the
                // executable are not visited.
                return 1;
            }
            at = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return 1;  // the first entry is the executable itself
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may take only part of the data, and the loop goes on from there; an error or zero
        // ends it, so the handler cannot spin here.
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
    if (!handling.exchange(true)) {
        // Static to spare the 64 KiB signal stack. It holds the path until open has used it, and
        // only then the record.
        static CrashText text;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        text.clear();
        text.add(folder_text);
        text.add("/unreported-");
        text.add_decimal(static_cast<std::uint64_t>(now.tv_sec));
        text.add_char('-');
        text.add_decimal(static_cast<std::uint64_t>(::getpid()));
        text.add(".txt");
        text.add_char('\0');
        // O_EXCL keeps an existing file from being overwritten. If open fails there is no record,
        // but the signal is still raised again below.
        const int fd = ::open(text.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            text.clear();
            text.add("PeloraVPN crash\ntime=");
            text.add_utc(static_cast<std::uint64_t>(now.tv_sec));
            text.add_char('\n');
            text.add(header_text);
            text.add("signal=");
            text.add_decimal(static_cast<std::uint64_t>(number));
            text.add(" code=");
            text.add_decimal(static_cast<std::uint64_t>(info->si_code));
            text.add("\naddress=");
            text.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
            text.add("\ninstruction=");
            text.add_hex(instruction_of(context));
            char name[17] = {};
            ::prctl(PR_GET_NAME, name, 0, 0, 0);
            text.add("\nthread=");
            text.add_decimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
            text.add_char(' ');
            text.add(name);
            text.add("\nstack=");
            void* frames[48];
            // Addresses only, since turning them into names would allocate. At up to 19 characters
            // each, 48 of them take at most 912 of the buffer's 4096 bytes.
            const int count = ::backtrace(frames, 48);
            for (int i = 0; i < count; ++i) {
                if (i > 0) text.add_char(' ');
                text.add_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
            }
            text.add_char('\n');
            write_all(fd, text.data(), text.size());
            ::close(fd);
        }
    }
    // The default action ends the process (with a core where allowed) once the handler returns.
    ::signal(number, SIG_DFL);
    ::raise(number);
}

}  // namespace

void install_crash_handler(const std::filesystem::path& folder, std::string_view version) noexcept {
    try {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
        const std::string where = folder.string();
        // The spare 64 bytes are for what the handler appends: "/unreported-1700000000-12345.txt"
        // and its NUL take 33. With a longer folder no handler is installed.
        if (where.size() + 64 >= sizeof folder_text) return;
        std::memcpy(folder_text, where.c_str(), where.size() + 1);

        Image image;
        ::dl_iterate_phdr(find_image, &image);
        CrashText header;
        header.add("version=");
        header.add(std::string(version).c_str());
        header.add("\nbuild=");
        header.add(image.build_id.empty() ? "unknown" : image.build_id.c_str());
        header.add("\nbase=");
        header.add_hex(image.base);
        header.add_char('\n');
        const std::size_t size = std::min(header.size(), sizeof header_text - 1);
        std::memcpy(header_text, header.data(), size);
        header_text[size] = '\0';

        // backtrace loads libgcc on its first call, which must not happen in the handler.
        void* warm[4];
        ::backtrace(warm, 4);

        // A stack overflow leaves no stack for the handler: give it one of its own.
        static char alternate[64 * 1024];
        stack_t stack{};
        // Static because the kernel keeps using this memory after the function returns. The
        // setting holds for the calling thread alone.
        stack.ss_sp = alternate;
        stack.ss_size = sizeof alternate;
        ::sigaltstack(&stack, nullptr);

        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // SA_ONSTACK selects the stack set above. SA_RESETHAND restores the default action on
        // entry, so the same fault inside the handler ends the process instead of entering it
        // again.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        for (const int number : FATAL_SIGNALS) ::sigaction(number, &action, nullptr);
    } catch (...) {
        // Without a handler the process still ends as it would have; the guard still restores.
    }
}

}  // namespace client::platform
