#pragma once

#include <filesystem>
#include <string>

#include "client/platform/internet_settings.h"
#include "client/platform/logon_task.h"

namespace client::guard {

// What a restore did, as one line for the console.
struct RestoreOutcome {
    bool journal_left = false;  // the settings could not be written: the journal waits
    std::string message;
};

// Applies the journal when the settings are still ours (else drops it; without one a proxy
// still pointing at our ports is switched off), then removes the logon task once no journal is
// left. Never throws.
RestoreOutcome restore_from_journal(platform::InternetSettings& settings,
                                    platform::LogonTask& logon,
                                    const std::filesystem::path& journal_file) noexcept;

// The restore mode: RunOnce at logon and the uninstaller. Exit status 0 whatever happened,
// so neither ever stops on it.
int run_restore_proxy();

}  // namespace client::guard
