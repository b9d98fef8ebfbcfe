#include "client/connect/proxy_journal.h"

#include <limits>
#include <map>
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
    ordered_json saved = ordered_json::object();
    if (s.enable) saved["ProxyEnable"] = *s.enable;
    if (s.server) saved["ProxyServer"] = *s.server;
    if (s.override) saved["ProxyOverride"] = *s.override;
    if (s.autoconfig_url) saved["AutoConfigURL"] = *s.autoconfig_url;
    return saved;
}

ordered_json connections_json(const std::map<std::string, platform::ConnectionProxy>& entries) {
    ordered_json list = ordered_json::array();
    for (const auto& [name, c] : entries) {
        list.push_back({{"name", name},
                        {"flags", c.flags},
                        {"server", c.server},
                        {"bypass", c.bypass},
                        {"autoconfig_url", c.autoconfig_url},
                        {"discovery", c.discovery}});
    }
    return list;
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

std::uint32_t dword_field(const std::filesystem::path& file, const ordered_json& object,
                          const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned() ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        damaged(file, std::string(name) + " 不是 DWORD");
    return it->get<std::uint32_t>();
}

std::string required_text(const std::filesystem::path& file, const ordered_json& object,
                          const char* name) {
    auto text = text_field(file, object, name);
    if (!text) damaged(file, std::string("缺少 ") + name);
    return *text;
}

std::map<std::string, platform::ConnectionProxy> read_connections(const std::filesystem::path& file,
                                                                  const ordered_json& list) {
    if (!list.is_array()) damaged(file, "connections 不是列表");
    std::map<std::string, platform::ConnectionProxy> entries;
    for (const auto& item : list) {
        if (!item.is_object()) damaged(file, "连接项不是对象");
        platform::ConnectionProxy c;
        c.flags = dword_field(file, item, "flags");
        c.server = required_text(file, item, "server");
        c.bypass = required_text(file, item, "bypass");
        c.autoconfig_url = required_text(file, item, "autoconfig_url");
        c.discovery = dword_field(file, item, "discovery");
        if (!entries.emplace(required_text(file, item, "name"), std::move(c)).second)
            damaged(file, "连接项重复");
    }
    // The LAN entry is written first and always: a list without it is not ours.
    if (!entries.contains("")) damaged(file, "缺少局域网连接");
    return entries;
}

}  // namespace

std::filesystem::path proxy_journal_file() { return data_dir() / "proxy-journal.json"; }

void write_proxy_journal(const std::filesystem::path& file, const ProxyJournal& journal) {
    ordered_json j = ordered_json::object();
    j["saved"] = saved_json(journal.saved.values);
    if (journal.saved.complete) j["connections"] = connections_json(journal.saved.connections);
    j["server"] = journal.server;
    j["pid"] = journal.pid;
    platform::write_file_atomic(file, to_json_text(j));
}

std::optional<ProxyJournal> read_proxy_journal(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    const auto text = read_file_text(file);
    if (!text) damaged(file, "无法读取");
    const ordered_json j = ordered_json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) damaged(file, "不是 JSON 对象");

    const auto saved = j.find("saved");
    if (saved == j.end() || !saved->is_object()) damaged(file, "缺少 saved");
    const auto server = j.find("server");
    // An empty server text would match a user's settings without one.
    if (server == j.end() || !server->is_string() || server->get<std::string>().empty())
        damaged(file, "缺少 server");
    const auto pid = j.find("pid");
    if (pid == j.end() || !pid->is_number_unsigned()) damaged(file, "缺少 pid");

    ProxyJournal journal;
    auto& values = journal.saved.values;
    if (saved->contains("ProxyEnable")) values.enable = dword_field(file, *saved, "ProxyEnable");
    values.server = text_field(file, *saved, "ProxyServer");
    values.override = text_field(file, *saved, "ProxyOverride");
    values.autoconfig_url = text_field(file, *saved, "AutoConfigURL");
    // Without the entries it is the earlier version's journal of three values.
    if (const auto list = j.find("connections"); list != j.end())
        journal.saved.connections = read_connections(file, *list);
    else
        journal.saved.complete = false;
    journal.server = server->get<std::string>();
    journal.pid = pid->get<unsigned long>();
    return journal;
}

void remove_proxy_journal(const std::filesystem::path& file) noexcept {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

bool settings_still_ours(const SystemProxyState& now, const ProxyJournal& journal) {
    if (now.values.server == journal.server) return true;
    for (const auto& [name, state] : now.connections)
        if ((state.flags & platform::PROXY_MANUAL) && state.server == journal.server) return true;
    return journal.saved.complete && now.connections == journal.saved.connections &&
           now.values != journal.saved.values;
}

StartupProxyResult recover_proxy_at_start(platform::InternetSettings& settings,
                                          const std::filesystem::path& journal_file, int socks_port,
                                          int http_port) noexcept {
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
        // Our exact server text still there means nobody else has written since.
        if (!settings_still_ours(read_system_proxy(settings), *journal)) {
            remove_proxy_journal(journal_file);
            return {StartupProxyStep::dropped, "系统代理已被改动，未恢复上次保存的设置"};
        }
        restore_system_proxy(settings, journal->saved, journal->server);
    } catch (const std::exception& e) {
        return {StartupProxyStep::kept, std::string("无法恢复系统代理：") + e.what()};
    }
    remove_proxy_journal(journal_file);
    return {StartupProxyStep::restored, "已恢复上次运行前的系统代理设置"};
}

}  // namespace client::proxy
