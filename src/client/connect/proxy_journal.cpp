/*
 * Records as JSON the proxy settings that a connection is about to overwrite, and at start-up
 * decides from that record whether to put them back. Writer and reader share one layout: "saved"
 * holds the settings, with a missing key standing for a value that did not exist, and "server" and
 * "pid" sit beside it. The reader checks the fields before it returns a journal, so recovery works
 * from a complete record or from none. Recovery then compares the recorded server text with the
 * current one and deletes the file once the settings are restored or found changed.
 */
#include "client/connect/proxy_journal.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "client/file_text.h"
#include "client/json_text.h"
#include "client/paths.h"
#include "client/platform/atomic_file.h"

namespace client::proxy {
namespace {

using nlohmann::ordered_json;

// Value names as the settings store them; absent ones stay out of "saved".
ordered_json saved_json(const StoredProxySettings& s) {
    // Starts as an object because a default-made JSON value is null: with no settings stored,
    // "saved" must still come out as {} or the reader rejects the journal.
    ordered_json saved = ordered_json::object();
    if (s.enable) saved["ProxyEnable"] = *s.enable;
    if (s.server) saved["ProxyServer"] = *s.server;
    if (s.override) saved["ProxyOverride"] = *s.override;
    return saved;
}

// Never returning is what lets callers use an iterator or optional straight after the check that
// led here.
[[noreturn]] void damaged(const std::filesystem::path& file, const std::string& why) {
    throw JournalError("代理设置记录已损坏（" + why + "）：" + file.string());
}

// A missing key gives nullopt, which a restore turns into deleting the value; an empty text stays
// a value and is written back as one.
std::optional<std::string> text_field(const std::filesystem::path& file, const ordered_json& saved,
                                      const char* name) {
    const auto it = saved.find(name);
    if (it == saved.end()) return std::nullopt;
    if (!it->is_string()) damaged(file, std::string(name) + " 不是文本");
    return it->get<std::string>();
}

}  // namespace

std::filesystem::path proxy_journal_file() { return data_dir() / "proxy-journal.json"; }

void write_proxy_journal(const std::filesystem::path& file, const ProxyJournal& journal) {
    ordered_json j = ordered_json::object();
    j["saved"] = saved_json(journal.saved);
    j["server"] = journal.server;
    j["pid"] = journal.pid;
    platform::write_file_atomic(file, to_json_text(j));
}

std::optional<ProxyJournal> read_proxy_journal(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    const auto text = read_file_text(file);
    if (!text) damaged(file, "无法读取");
    // With exceptions switched off, a syntax error yields a discarded value, so it is reported
    // through damaged() with the file's name like the other faults.
    const ordered_json j = ordered_json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) damaged(file, "不是 JSON 对象");

    const auto saved = j.find("saved");
    if (saved == j.end() || !saved->is_object()) damaged(file, "缺少 saved");
    const auto server = j.find("server");
    // An empty server text would match a user's settings without one.
    if (server == j.end() || !server->is_string() || server->get<std::string>().empty())
        damaged(file, "缺少 server");
    const auto pid = j.find("pid");
    // The parser stores whole numbers from zero up as unsigned, so -1, 1.5 and "12" all fail here.
    if (pid == j.end() || !pid->is_number_unsigned()) damaged(file, "缺少 pid");

    ProxyJournal journal;
    if (const auto enable = saved->find("ProxyEnable"); enable != saved->end()) {
        // The range is checked at 64 bits before narrowing: 4294967296 would otherwise turn into 0
        // and restore the proxy as switched off.
        if (!enable->is_number_unsigned() ||
            enable->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            damaged(file, "ProxyEnable 不是 DWORD");
        journal.saved.enable = enable->get<std::uint32_t>();
    }
    journal.saved.server = text_field(file, *saved, "ProxyServer");
    journal.saved.override = text_field(file, *saved, "ProxyOverride");
    journal.server = server->get<std::string>();
    journal.pid = pid->get<unsigned long>();
    return journal;
}

void remove_proxy_journal(const std::filesystem::path& file) noexcept {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

StartupProxyResult recover_proxy_at_start(platform::InternetSettings& settings,
                                          const std::filesystem::path& journal_file, int socks_port,
                                          int http_port) noexcept {
    // The reset swallows its own failures, so stale_cleared says that it ran, not that a setting
    // changed.
    const auto stale = [&](std::string message) {
        clear_stale_proxy(settings, socks_port, http_port);
        return StartupProxyResult{StartupProxyStep::stale_cleared, std::move(message)};
    };
    std::optional<ProxyJournal> journal;
    try {
        journal = read_proxy_journal(journal_file);
    } catch (const std::exception& e) {
        // Kept for a person to look at, out of the way of the next connection's journal.
        auto aside = journal_file;
        // Appends to the whole file name, giving proxy-journal.json.damaged for the default
        // journal.
        aside += ".damaged";
        std::error_code ec;
        std::filesystem::rename(journal_file, aside, ec);
        std::string message = e.what();
        message += ec ? "；无法移开：" + ec.message() : "；已移到 " + aside.string();
        return stale(std::move(message));
    } catch (...) {
        return stale("代理设置记录无法读取");
    }
    if (!journal) return stale({});

    try {
        // The server read is optional: a ProxyServer value that has been deleted compares unequal
        // to the recorded text and counts as changed.
        const auto now = read_stored_proxy_settings(settings);
        // Our exact server text still there means nobody else has written since.
        if (now.server != journal->server) {
            remove_proxy_journal(journal_file);
            return {StartupProxyStep::dropped, "系统代理已被改动，未恢复上次保存的设置"};
        }
        restore_proxy_settings(settings, journal->saved);
    } catch (const std::exception& e) {
        // Reached by a failed read as well as a failed restore; the journal is left on disk in
        // both cases.
        return {StartupProxyStep::kept, std::string("无法恢复系统代理：") + e.what()};
    }
    remove_proxy_journal(journal_file);
    return {StartupProxyStep::restored, "已恢复上次运行前的系统代理设置"};
}

}  // namespace client::proxy
