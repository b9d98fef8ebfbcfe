#include "client/api/session_store.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "client/file_text.h"
#include "client/json_text.h"
#include "client/log/log.h"
#include "client/log/redact.h"
#include "client/paths.h"
#include "client/platform/atomic_file.h"

namespace client::api {
namespace {

using nlohmann::ordered_json;

std::mutex& session_mutex() {
    static std::mutex m;
    return m;
}

// A missing, unreadable or broken file, or one that holds no object, reads as an empty object.
ordered_json read_session() {
    const auto text = read_file_text(session_file());
    if (!text) return ordered_json::object();
    ordered_json value = parse_outside_json<ordered_json>(*text);
    if (value.is_discarded() || !value.is_object()) return ordered_json::object();
    return value;
}

// A key holding something other than a text counts as absent, so a hand-edited number leads to the
// default instead of a type error from get.
std::optional<std::string> read_text(const char* key) {
    const ordered_json session = read_session();
    auto it = session.find(key);
    if (it == session.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void write_session(const ordered_json& session) {
    platform::write_file_atomic(session_file(), to_json_text(session));
}

void merge_session(ordered_json& session, const std::string& token, const std::string& username,
                   const std::string& email, const std::string& region_id) {
    session["token"] = token;
    log::remember_secret(log::SecretKind::token, token);
    session["username"] = username;
    if (!email.empty()) session["email"] = email;
    log::remember_secret(log::SecretKind::email, email);
    if (!region_id.empty()) session["regionId"] = region_id;
}

}  // namespace

std::filesystem::path session_file() { return data_dir() / "session.json"; }

std::optional<std::string> load_token() {
    auto token = read_text("token");
    if (token) log::remember_secret(log::SecretKind::token, *token);
    return token;
}

std::string load_username() { return read_text("username").value_or(""); }

std::string load_email() { return read_text("email").value_or(""); }

std::string load_region_id() { return read_text("regionId").value_or("overseas"); }

void save_session(const std::string& token, const std::string& username, const std::string& email,
                  const std::string& region_id) {
    std::lock_guard lock(session_mutex());
    ordered_json session = read_session();
    merge_session(session, token, username, email, region_id);
    write_session(session);
    log::info("login stored for " + email);
}

bool save_session_if_current(const std::string& expected_token, const std::string& username,
                             const std::string& email) {
    std::lock_guard lock(session_mutex());
    ordered_json session = read_session();
    auto it = session.find("token");
    // The comparison and the write share one hold of the mutex; otherwise a logout could slip in
    // between and be undone.
    if (it == session.end() || !it->is_string() || it->get<std::string>() != expected_token) {
        return false;
    }
    merge_session(session, expected_token, username, email, "");
    write_session(session);
    return true;
}

void save_region_id(const std::string& region_id) {
    std::lock_guard lock(session_mutex());
    ordered_json session = read_session();
    session["regionId"] = region_id;
    write_session(session);
}

void clear_session() {
    std::lock_guard lock(session_mutex());
    std::error_code ec;
    std::filesystem::remove(session_file(), ec);
    log::info("session cleared (logout)");
    if (ec)
        throw std::filesystem::filesystem_error("cannot delete the session", session_file(), ec);
}

void forget_login() {
    std::lock_guard lock(session_mutex());
    ordered_json session = read_session();
    for (const char* key : {"token", "username", "email"}) session.erase(key);
    log::warn("login forgotten: the service no longer accepts it");
    write_session(session);
}

bool is_logged_in() { return load_token().has_value(); }

}  // namespace client::api
