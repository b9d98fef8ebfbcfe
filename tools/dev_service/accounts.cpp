/*
 * Registers users, checks passwords and hands out login tokens. Accounts sit in one map under
 * their lower-cased e-mail, each with its logins; a second map leads from a token to its account
 * and session, and one mutex covers both. Registration and login end in start_login, which applies
 * the device limit. Only accounts reach the users file, so a restart ends every login. load() has
 * to run before the first account is created, because a save rewrites the whole file from memory.
 */
#include "accounts.h"

#include "client/json_text.h"
#include "client/platform/atomic_file.h"
#include "random_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dev_service {

using nlohmann::json;
using nlohmann::ordered_json;

// Equal inputs give equal bytes: login() hashes the typed password with the stored salt and count
// and compares. With another digest, stored hashes would no longer match.
std::string hash_password(const std::string& password, const std::string& salt, int iterations) {
    std::string out(32, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

namespace {

// The time is UTC. Fields have fixed widths and run from year to second, so sorting the texts also
// sorts the times. 86405 seconds after the epoch gives 1970-01-02 00:00:05.
std::string now_text() {
    // Calendar arithmetic instead of gmtime_r, which not every C library has.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{now - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

// "  a b " gives b = 2 and a last kept index of 4, so 3 characters, "a b", remain.
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A plain char holding a UTF-8 byte may be negative, which tolower does not accept, hence the
// inner cast.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool plausible_email(const std::string& e) {
    auto at = e.find('@');
    if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos)
        return false;
    std::string domain = e.substr(at + 1);
    auto dot = domain.find('.');
    if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
    return e.size() <= 254 && std::none_of(e.begin(), e.end(), [](unsigned char c) {
               return std::isspace(c) || c < 0x20;
           });
}

// A text field of the body: absent and null read as "", any other non-text is refused.
std::optional<ApiReply> text_field(const json& body, const char* name, std::string& out) {
    out.clear();
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        return validation_reply(name, std::string("字段 ") + name + " 必须是文本");
    out = it->get<std::string>();
    return std::nullopt;
}

// Used for the list in the device-limit answer; the login itself keeps the type as sent.
std::string type_label(const std::string& type) {
    std::string t = lower(type);
    if (t == "pc" || t == "desktop" || t == "windows" || t == "mac") return "电脑";
    if (t == "mobile" || t == "phone" || t == "android" || t == "ios") return "手机";
    if (t == "tablet" || t == "pad") return "平板";
    return "设备";
}

}  // namespace

Accounts::Accounts(Settings settings) : settings_(std::move(settings)) {}

// The first bad entry throws. Entries whose e-mails differ only in case or outer blanks share a
// key, and the later one wins.
void Accounts::load() {
    if (settings_.users_file.empty()) return;
    std::ifstream in(settings_.users_file, std::ios::binary);
    if (!in) {
        if (!std::filesystem::exists(settings_.users_file)) return;  // created by the first save
        // The file is there but cannot be opened. Going on without its accounts would let the next
        // save replace it.
        throw std::runtime_error("cannot read users file " + settings_.users_file);
    }
    std::stringstream text;
    text << in.rdbuf();
    json doc = json::parse(text.str(), nullptr, false);
    auto bad = [&](const std::string& why) {
        return std::runtime_error("users file " + settings_.users_file + ": " + why);
    };
    if (!doc.is_object() || !doc.contains("users") || !doc["users"].is_array())
        throw bad("not an object with a \"users\" list");
    std::lock_guard lock(mutex_);
    for (const auto& u : doc["users"]) {
        if (!u.is_object()) throw bad("a user is not an object");
        Account a;
        try {
            a.email = u.at("email").get<std::string>();
            a.username = u.value("username", "");
            a.phone = u.value("phone", "");
            a.salt = from_hex(u.at("salt").get<std::string>());
            a.hash = from_hex(u.at("hash").get<std::string>());
            a.iterations = u.at("iterations").get<int>();
            a.created_at = u.value("createdAt", "");
        } catch (const json::exception& e) {
            throw bad(e.what());
        }
        // login() reads a count of 0 as "no such account", so a stored one has to be positive; 32
        // is the length hash_password returns.
        if (a.salt.empty() || a.hash.size() != 32 || a.iterations <= 0)
            throw bad("user " + a.email + " has no usable password hash");
        accounts_[lower(trim(a.email))] = std::move(a);
    }
}

// The caller holds mutex_, which one thread cannot lock twice. Salt and hash are raw bytes that
// JSON text cannot carry as they are, hence the hex form.
void Accounts::save_locked() const {
    if (settings_.users_file.empty()) return;
    ordered_json users = ordered_json::array();
    for (const auto& [key, a] : accounts_) {
        users.push_back({{"email", a.email},
                         {"username", a.username},
                         {"phone", a.phone},
                         {"salt", to_hex(a.salt)},
                         {"hash", to_hex(a.hash)},
                         {"iterations", a.iterations},
                         {"createdAt", a.created_at}});
    }
    std::string text = client::to_json_text(ordered_json{{"users", users}});
    try {
        client::platform::write_file_atomic(settings_.users_file, text);
    } catch (const std::exception&) {
        throw std::runtime_error("cannot write " + settings_.users_file);
    }
}

// Returns nothing on success. The e-mail must come trimmed, as the key is only lower-cased here.
// Hashing comes before the lock so that other requests do not wait for it.
std::optional<ApiReply> Accounts::create_account(const std::string& email,
                                                 const std::string& username,
                                                 const std::string& phone,
                                                 const std::string& password) {
    Account a;
    a.email = email;
    a.username = username;
    a.phone = phone;
    a.salt = random_bytes(16);
    a.iterations = settings_.pbkdf2_iterations;
    a.hash = hash_password(password, a.salt, a.iterations);
    a.created_at = now_text();
    // One lock spans the insert, the save and the undo, so no other call can see an account that
    // failed to save.
    std::lock_guard lock(mutex_);
    auto [it, inserted] = accounts_.try_emplace(lower(email), std::move(a));
    if (!inserted) return detail_reply(409, "该邮箱已注册");
    try {
        save_locked();
    } catch (const std::exception&) {
        accounts_.erase(it);
        return detail_reply(500, "账号保存失败，请稍后重试");
    }
    return std::nullopt;
}

// A 409 counts as success: the account already there keeps its own name and password. The field
// checks of register_user do not run here.
void Accounts::ensure_user(const std::string& email, const std::string& username,
                           const std::string& password) {
    if (auto refused = create_account(trim(email), username, "", password);
        refused && refused->status != 409)
        throw std::runtime_error("cannot create the account " + email);
}

std::optional<ApiReply> Accounts::read_device(const json& body, Device& device) {
    for (auto [name, out] : {std::pair{"device_id", &device.id},
                             {"device_type", &device.type},
                             {"device_name", &device.name},
                             {"revoke_session_id", &device.revoke}})
        if (auto refused = text_field(body, name, *out)) return refused;
    // A client without a device identity counts as a new device each time.
    if (device.id.empty()) device.id = "anonymous-" + random_hex(8);
    if (device.type.empty()) device.type = "pc";
    return std::nullopt;
}

// The cheap checks run before create_account, so a refused form costs no password hashing. The
// password is not trimmed.
ApiReply Accounts::register_user(const json& body) {
    std::string username, email, password, phone;
    Device device;
    if (auto refused = read_device(body, device)) return *refused;
    for (auto [name, out] : {std::pair{"username", &username},
                             {"email", &email},
                             {"password", &password},
                             {"phone", &phone}})
        if (auto refused = text_field(body, name, *out)) return *refused;
    username = trim(username);
    email = trim(email);
    if (username.empty()) return validation_reply("username", "用户名不能为空");
    // size() counts bytes, and a common Chinese character takes three in UTF-8: 21 of them (63)
    // pass, 22 (66) do not.
    if (username.size() > 64) return validation_reply("username", "用户名过长");
    if (!plausible_email(email)) return validation_reply("email", "邮箱格式不正确");
    if (password.size() < 6) return validation_reply("password", "密码至少 6 位");
    if (password.size() > 128) return validation_reply("password", "密码过长");
    if (phone.size() > 32) return validation_reply("phone", "手机号格式不正确");
    if (auto refused = create_account(email, username, trim(phone), password)) return *refused;
    std::lock_guard lock(mutex_);
    return start_login(accounts_.at(lower(email)), device);
}

ApiReply Accounts::login(const json& body) {
    std::string email, password;
    if (auto refused = text_field(body, "email", email)) return *refused;
    if (auto refused = text_field(body, "password", password)) return *refused;
    email = lower(trim(email));
    if (email.empty()) return validation_reply("email", "请输入邮箱");
    if (password.empty()) return validation_reply("password", "请输入密码");
    Device device;
    if (auto refused = read_device(body, device)) return *refused;
    // Copies, because they are used after the lock is released. iterations stays 0 when no account
    // matches, which makes ok false below.
    std::string salt, hash;
    int iterations = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = accounts_.find(email);
        if (it != accounts_.end()) {
            salt = it->second.salt;
            hash = it->second.hash;
            iterations = it->second.iterations;
        }
    }
    // Hashed outside the lock: PBKDF2 is slow on purpose.
    bool ok = iterations > 0 && equal_secret(hash_password(password, salt, iterations), hash);
    // An unknown e-mail and a wrong password get the same reply, so its text does not say which it
    // was.
    if (!ok) return detail_reply(401, "邮箱或密码错误");
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    if (it == accounts_.end()) return detail_reply(401, "邮箱或密码错误");
    return start_login(it->second, device);
}

// The caller holds mutex_. The order matters: the revoked login goes first, then a login of the
// same device is reused, and only then does the limit count. With a limit of 2 and devices A and B
// logged in, C gets a 409; if C also sends the session id of A, A goes, one login is left and C
// gets in.
ApiReply Accounts::start_login(Account& account, const Device& device) {
    const std::string& device_id = device.id;
    const std::string& device_type = device.type;
    const std::string& device_name = device.name;
    const std::string& revoke = device.revoke;

    auto& logins = account.logins;
    if (!revoke.empty()) {
        auto it = std::find_if(logins.begin(), logins.end(),
                               [&](const Login& l) { return l.session_id == revoke; });
        // A login released meanwhile elsewhere is simply gone already.
        if (it != logins.end()) {
            // The token goes first, since the iterator is no longer valid once the login is
            // erased.
            tokens_.erase(it->token);
            logins.erase(it);
        }
    }
    std::string token = random_hex(32);
    auto same = std::find_if(logins.begin(), logins.end(),
                             [&](const Login& l) { return l.device_id == device_id; });
    if (same != logins.end()) {
        // The same device logs in again: it keeps its place, the old token ends.
        tokens_.erase(same->token);
        // The session id stays the same, so one sent out in an earlier device list still finds
        // this login.
        same->token = token;
        same->device_type = device_type;
        same->device_name = device_name;
        same->last_seen_at = now_text();
        tokens_[token] = {lower(account.email), same->session_id};
    } else if (static_cast<int>(logins.size()) >= settings_.device_limit) {
        // A sessionId from this list is what the next attempt can send as revoke_session_id. The
        // token made above is dropped.
        ordered_json devices = ordered_json::array();
        for (const auto& l : logins)
            devices.push_back(
                {{"sessionId", l.session_id},
                 {"deviceTypeLabel", type_label(l.device_type)},
                 {"deviceName", l.device_name.empty() ? type_label(l.device_type) : l.device_name},
                 {"lastSeenAt", l.last_seen_at},
                 {"createdAt", l.created_at}});
        std::string message = "该账号已在 " + std::to_string(settings_.device_limit) +
                              " 台设备登录，请先解绑一台设备";
        return json_reply(409, {{"detail",
                                 {{"code", "device_limit"},
                                  {"message", message},
                                  {"maxDevices", settings_.device_limit},
                                  {"devices", devices}}}});
    } else {
        // Filled by position, so the order has to match the fields of Login. Copying created_at
        // below keeps both times equal even if the clock moves on a second.
        Login l{"s" + random_hex(8), token, device_id, device_type, device_name, now_text(), ""};
        l.last_seen_at = l.created_at;
        tokens_[token] = {lower(account.email), l.session_id};
        logins.push_back(std::move(l));
    }
    return json_reply(200,
                      {{"token", token}, {"username", account.username}, {"email", account.email}});
}

ApiReply Accounts::logout(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto t = tokens_.find(token);
    if (token.empty() || t == tokens_.end()) return detail_reply(401, "未登录");
    auto& logins = accounts_.at(t->second.first).logins;
    // The lambda reads the session id through t, so the token entry may only be erased afterwards.
    std::erase_if(logins, [&](const Login& l) { return l.session_id == t->second.second; });
    tokens_.erase(t);
    return json_reply(200, {{"success", true}});
}

// Returns copies, which stay usable after the lock is released. The renewed last_seen_at shows up
// in the device list of a 409.
std::optional<Accounts::User> Accounts::user_for_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto t = tokens_.find(token);
    if (token.empty() || t == tokens_.end()) return std::nullopt;
    auto& account = accounts_.at(t->second.first);
    for (auto& l : account.logins)
        if (l.session_id == t->second.second) l.last_seen_at = now_text();
    return User{account.email, account.username};
}

bool Accounts::token_valid(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return !token.empty() && tokens_.count(token) > 0;
}

}  // namespace dev_service
