#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "client/platform/internet_settings.h"
#include "client/platform/logon_task.h"

namespace client::guard {

// What ended the guard's watch.
enum class GuardEnd {
    restored,     // the client died with its journal in place; the journal's rule was applied
    clean,        // the client had given the settings back (no journal of its own left)
    unwatchable,  // the client could not be watched
    busy,         // another guard of this user still runs
};

struct GuardOptions {
    std::filesystem::path journal_file;  // empty: proxy_journal_file()
    std::filesystem::path claim_file;    // empty: guard.lock beside the journal
    // How long a new guard waits for an old one that is finishing its restore.
    std::chrono::milliseconds claim_wait{5000};
    // Where a crashing client's minidump goes (Windows); empty: none is written.
    std::filesystem::path dump_folder;
};

// Watches the client `client_pid` until it ends; if it ended while its journal was in place,
// gives the user's settings back by the start-up rule (never over settings the user changed
// since). Touches nothing while the client runs. Never throws.
GuardEnd watch_client(unsigned long client_pid, platform::InternetSettings& settings,
                      platform::LogonTask& logon, const GuardOptions& options = {}) noexcept;

// The guard mode: no window, no network. Exit status 0, or 2 when it could not watch.
int run_guard(unsigned long client_pid);

}  // namespace client::guard
