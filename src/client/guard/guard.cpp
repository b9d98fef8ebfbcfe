#include "client/guard/guard.h"

#include <cstdio>
#include <optional>

#include "client/connect/proxy_journal.h"
#include "client/guard/crash_reports.h"
#include "client/guard/restore.h"
#include "client/platform/guard_process.h"

namespace client::guard {
namespace {

// Only the journal of the client we watched: a later client's journal is its own business.
bool journal_of(const std::filesystem::path& file, unsigned long pid) {
    try {
        const auto journal = proxy::read_proxy_journal(file);
        return journal && journal->pid == pid;
    } catch (const std::exception&) {
        // A damaged one is the next start's to set aside.
        return false;
    }
}

}  // namespace

GuardEnd watch_client(unsigned long client_pid, platform::InternetSettings& settings,
                      platform::LogonTask& logon, const GuardOptions& options) noexcept {
    try {
        const auto journal =
            options.journal_file.empty() ? proxy::proxy_journal_file() : options.journal_file;
        const auto claim_file =
            options.claim_file.empty() ? journal.parent_path() / "guard.lock" : options.claim_file;
        const auto claim = platform::GuardClaim::take(claim_file, options.claim_wait);
        if (!claim) return GuardEnd::busy;
        bool restored = false;
        const auto restore = [&] {
            if (restored || !journal_of(journal, client_pid)) return;
            restored = true;
            const auto outcome = restore_from_journal(settings, logon, journal);
            if (!outcome.message.empty())
                std::fprintf(stderr, "PeloraVPN guard: %s\n", outcome.message.c_str());
        };
        if (!platform::wait_for_process_end(client_pid, options.dump_folder, restore))
            return GuardEnd::unwatchable;
        restore();
        if (!restored) return GuardEnd::clean;
        return GuardEnd::restored;
    } catch (...) {
        return GuardEnd::unwatchable;
    }
}

int run_guard(unsigned long client_pid) {
    try {
        const auto settings = platform::make_internet_settings();
        const auto logon = platform::make_logon_task();
        GuardOptions options;
        options.dump_folder = crash_folder();
        const GuardEnd end = watch_client(client_pid, *settings, *logon, options);
        return end == GuardEnd::unwatchable || end == GuardEnd::busy ? 2 : 0;
    } catch (...) {
        return 2;
    }
}

}  // namespace client::guard
