#pragma once

#include <filesystem>

// A minidump of a crashing client is written by its guard from outside: MiniDumpWriteDump
// inside the failing process is not safe. The client names the exception in its record and
// signals; the guard writes <record>.dmp and signals back.
namespace client::platform {

inline constexpr const char* DUMP_POINTERS_KEY = "exception_pointers=";

// At install, in the client: creates the two events its guard will open.
void prepare_dump_request() noexcept;
// In the crashing client: asks and waits (10 s at most) for the dump. Kernel calls only.
void ask_guard_for_dump() noexcept;
// In the guard: a dump request of `pid` is answered with a minidump beside its record in
// `folder`. Returns whether one was written.
bool write_requested_dump(void* process, unsigned long pid,
                          const std::filesystem::path& folder) noexcept;
// The event a client's crash sets, opened by its guard; null when there is none.
void* open_dump_request(unsigned long pid) noexcept;

}  // namespace client::platform
