#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/connect/system_proxy.h"
#include "client/platform/internet_settings.h"

namespace client::proxy {

// What a connection needs to hand the user's system proxy back after a crash: the user's values
// as they were (absent ones included) and the state of every connection entry, the server text
// we wrote over them and who wrote it. Written before our first write, removed after the user's
// settings are back. A journal of the earlier version (three values) still reads, as not complete.
struct ProxyJournal {
    SystemProxyState saved;
    std::string server;
    unsigned long pid = 0;
    bool operator==(const ProxyJournal&) const = default;
};

// A journal file that cannot be understood; what() names the file and the fault.
class JournalError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// proxy-journal.json beside the session file.
std::filesystem::path proxy_journal_file();

// Atomic and owner-only; throws std::filesystem::filesystem_error.
void write_proxy_journal(const std::filesystem::path& file, const ProxyJournal& journal);
// None when there is no file; throws JournalError when it is damaged.
std::optional<ProxyJournal> read_proxy_journal(const std::filesystem::path& file);
// Best effort: a journal that stays behind is dropped at the next start if it no longer fits.
void remove_proxy_journal(const std::filesystem::path& file) noexcept;

// Whether the settings are still as we left them, so that the journal may hand the user's back:
// our server text in the values or an entry, or a restore that got through the entries only
// (the values then are half ours, half the user's). Anything else is a change of the user's.
bool settings_still_ours(const SystemProxyState& now, const ProxyJournal& journal);

// What the start-up step did, with a line for the console when there is something to tell.
enum class StartupProxyStep {
    stale_cleared,  // no usable journal: the plain stale-proxy reset ran
    restored,       // the settings were still ours and are the user's again
    dropped,        // the user changed the settings since: nothing touched
    kept,           // the settings could not be read or written: the journal waits for next time
};
struct StartupProxyResult {
    StartupProxyStep step;
    std::string message;
};

// The one entry point that hands a journal back: restores it when the settings are still ours,
// drops it when the user has changed them since. Runs at start-up before anything connects, and
// from anything else that finds a client gone. A damaged journal is renamed aside (suffix
// ".damaged") and the stale-proxy reset runs as without one. Never throws.
StartupProxyResult recover_proxy_at_start(platform::InternetSettings& settings,
                                          const std::filesystem::path& journal_file,
                                          int socks_port = LOCAL_SOCKS_PORT,
                                          int http_port = LOCAL_HTTP_PORT) noexcept;

}  // namespace client::proxy
