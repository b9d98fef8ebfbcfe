#include "client/guard/restore.h"

#include <cstdio>
#include <system_error>

#include "client/connect/proxy_journal.h"

namespace client::guard {

RestoreOutcome restore_from_journal(platform::InternetSettings& settings,
                                    platform::LogonTask& logon,
                                    const std::filesystem::path& journal_file) noexcept {
    RestoreOutcome out;
    const auto result = proxy::recover_proxy_at_start(settings, journal_file);
    out.message = result.message;
    std::error_code ec;
    out.journal_left = std::filesystem::exists(journal_file, ec);
    if (out.journal_left) return out;
    try {
        logon.clear();
    } catch (const std::exception& e) {
        // Harmless when left: at logon it finds no journal and touches nothing.
        if (!out.message.empty()) out.message += "；";
        out.message += std::string("无法删除登录时的恢复项：") + e.what();
    }
    return out;
}

int run_restore_proxy() {
    try {
        const auto settings = platform::make_internet_settings();
        const auto logon = platform::make_logon_task();
        const auto outcome = restore_from_journal(*settings, *logon, proxy::proxy_journal_file());
        if (!outcome.message.empty())
            std::fprintf(stdout, "PeloraVPN: %s\n", outcome.message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PeloraVPN: %s\n", e.what());
    }
    return 0;
}

}  // namespace client::guard
