/*
 * Rewrites text so that logins, keys, device ids and mail addresses are replaced by marks. redact
 * copies one line, blanks its control characters and sends the copy through a chain of in-place
 * passes: remembered values, then patterns, then remembered values again. remember_secret feeds
 * the first and last of these by adding a value's raw and quoted forms to a bounded list and
 * publishing a sorted snapshot under secrets_mutex. The order of the passes matters, because a
 * later one works on the marks an earlier one left.
 */
#include "client/log/redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace client::log {
namespace {

constexpr std::string_view MASK = "[secret]";
// Counts forms, not values: one value can take up to four entries (raw, JSON, URL and lowered
// URL).
constexpr std::size_t MAX_REMEMBERED = 64;

// One form of a value. The replacement is worked out from the raw value, so all its forms turn
// into the same mark.
struct Remembered {
    std::string value;
    std::string replacement;
};
using SecretList = std::vector<Remembered>;

// Guards secrets_order and the secrets_snapshot pointer; a published list itself is not changed
// any more.
std::mutex secrets_mutex;
// In order of arrival, oldest in front, which is the end that entries are dropped from.
std::deque<Remembered> secrets_order;
// The writer reads a snapshot without a lock held while it works on a line.
std::shared_ptr<const SecretList> secrets_snapshot = std::make_shared<SecretList>();

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only and byte for byte, so a lowered copy has the same length and a position found in it
// is valid in the original.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty search string matches at every position, so the loop below would not end.
    if (what.empty()) return;
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // value is not replaced again.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The forms a value takes when a line quotes it inside JSON or a URL.
std::vector<std::string> quoted_forms(std::string_view value) {
    std::string json, url;
    for (const char c : value) {
        if (c == '"' || c == '\\') json += '\\';
        json += c;
        if (is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            url += c;
        } else {
            // Holds '%', two digits and the terminator. The cast keeps a byte above 0x7F from
            // being sign-extended into more digits.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            url += hex;
        }
    }
    std::vector<std::string> forms{std::string(value)};
    // For a"b/ the forms are a\"b/ in JSON, a%22b%2F in a URL and a%22b%2f lowered. A value of
    // lower-case letters and digits yields just itself.
    for (auto& form : {json, url, lowered(url)})
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
    return forms;
}

// Device ids and addresses keep a recognisable mark, so lines about the same one can still be
// matched up.
std::string replacement_for(SecretKind kind, std::string_view value) {
    switch (kind) {
        case SecretKind::device_id:
            return device_hash(value);
        case SecretKind::email:
            return mask_email(value);
        default:
            return std::string(MASK);
    }
}

// Passes 1: every remembered value, in each quoted form.
bool inside_a_secret_name(std::string_view value);

void replace_remembered(std::string& text, bool spare_names) {
    std::shared_ptr<const SecretList> list;
    {
        std::lock_guard lock(secrets_mutex);
        // The copied pointer keeps this list alive even if remember_secret publishes a new one
        // meanwhile.
        list = secrets_snapshot;
    }
    for (const auto& secret : *list) {
        // A value such as "token" or "pass" would hide the names the patterns look for: it
        // waits until they have run.
        if (spare_names && inside_a_secret_name(secret.value)) continue;
        replace_all(text, secret.value, secret.replacement);
    }
}

// 8-4-4-4-12 hex digits.
bool uuid_at(const std::string& text, std::size_t at) {
    static constexpr std::array<int, 5> groups{8, 4, 4, 4, 12};
    std::size_t i = at;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (int n = 0; n < groups[g]; ++n, ++i)
            if (i >= text.size() || !is_hex(text[i])) return false;
        // The i++ steps over the hyphen as part of the test.
        if (g + 1 < groups.size() && (i >= text.size() || text[i++] != '-')) return false;
    }
    // A further letter or digit means a longer run, not a UUID.
    return i >= text.size() || !is_alnum(text[i]);
}

void replace_uuids(std::string& text) {
    for (std::size_t i = 0; i + 36 <= text.size(); ++i) {
        if ((i > 0 && is_alnum(text[i - 1])) || !uuid_at(text, i)) continue;
        const std::string hash = device_hash(std::string_view(text).substr(i, 36));
        text.replace(i, 36, hash);
        // The hash is 15 characters long, so i moves by 14 and the loop's own step lands just
        // behind it.
        i += hash.size() - 1;
    }
}

struct SecretName {
    std::string_view name;
    bool whole_word;  // not the tail of a longer name ("user" but not "proxyuser")
};
// Names must be lower case, as they are looked up in lowered text. The array size must match the
// list: a spare entry would have an empty name, which is found at every position.
constexpr std::array<SecretName, 19> SECRET_NAMES{{
    {"password", false},      {"passwd", false},      {"pass", true},
    {"apikey", false},        {"api_key", false},     {"pwd", true},
    {"secret", false},        {"token", false},       {"authorization", false},
    {"privatekey", false},    {"private_key", false}, {"presharedkey", false},
    {"preshared_key", false}, {"publickey", false},   {"public_key", false},
    {"username", false},      {"user", true},         {"key", true},
    {"cookie", false},
}};

// Asks whether the value is part of a name, not the reverse: "pass" lies inside "password", while
// "password1" lies inside none.
bool inside_a_secret_name(std::string_view value) {
    const std::string low = lowered(value);
    return std::any_of(SECRET_NAMES.begin(), SECRET_NAMES.end(), [&](const SecretName& name) {
        return name.name.find(low) != std::string_view::npos;
    });
}

bool value_end(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '&' || c == ';' || c == '}' || c == ')' ||
           c == ']' || c == '"' || c == '\'' || c == '<' || c == '>';
}

// Replaces the value after `at` (just past a name) when a separator follows; returns where
// scanning goes on.
std::size_t mask_value_after(std::string& text, std::size_t at) {
    // For "token=abc, x" at is 5: the '=' is there, the value runs from 6 to 9, the text becomes
    // "token=[secret], x" and 14 is returned. Returning at unchanged tells the caller that nothing
    // was found to mask.
    std::size_t i = at;
    while (i < text.size() && is_alnum(text[i])) ++i;  // tokens, tokenType...
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return at;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    // With an object, the names inside it are found by the caller's own search. Stopping at '['
    // also leaves an unquoted mark from an earlier name as it is.
    if (i >= text.size() || text[i] == '{' || text[i] == '[') return at;
    char quote = 0;
    if (text[i] == '"' || text[i] == '\'') quote = text[i++];
    // "Bearer abc", "Basic abc": the scheme may stay, the credential goes.
    for (std::string_view scheme : {"bearer ", "basic "}) {
        if (lowered(std::string_view(text).substr(i, scheme.size())) == scheme) i += scheme.size();
    }
    std::size_t end = i;
    if (quote) {
        while (end < text.size() && text[end] != quote) end += text[end] == '\\' ? 2 : 1;
        // A backslash as the last character carries end one past the text. Without a closing quote
        // the rest of the line counts as the value.
        end = std::min(end, text.size());
    } else {
        while (end < text.size() && !value_end(text[end])) ++end;
    }
    if (end == i || std::string_view(text).substr(i, end - i) == MASK) return end;
    text.replace(i, end - i, MASK);
    return i + MASK.size();
}

void replace_named_values(std::string& text) {
    for (const auto& secret : SECRET_NAMES) {
        std::string low = lowered(text);
        for (auto at = low.find(secret.name); at != std::string::npos;
             at = low.find(secret.name, at + 1)) {
            if (secret.whole_word && at > 0 && (is_alnum(low[at - 1]) || low[at - 1] == '_'))
                continue;
            const std::size_t next = mask_value_after(text, at + secret.name.size());
            // A replacement shifts what follows, so the lowered copy is made anew to keep its
            // positions equal to those in text.
            if (next != at + secret.name.size()) low = lowered(text);
        }
    }
}

void replace_bearer(std::string& text) {
    std::string low = lowered(text);
    for (auto at = low.find("bearer "); at != std::string::npos; at = low.find("bearer ", at + 1)) {
        std::size_t i = at + 7, end = i;
        while (end < text.size() && !value_end(text[end])) ++end;
        if (end == i || std::string_view(text).substr(i, end - i) == MASK) continue;
        text.replace(i, end - i, MASK);
        low = lowered(text);
    }
}

// Wider than value_end: '&', ',' and ';' may stand inside a URL and do not end it.
bool url_end(char c) {
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>';
}

// user:password@ and the query string (and fragment) of every URL.
void replace_url_parts(std::string& text) {
    for (auto at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        const std::size_t start = at + 3;
        std::size_t end = start;
        while (end < text.size() && !url_end(text[end])) ++end;
        std::size_t authority_end = start;
        while (authority_end < end && text[authority_end] != '/' && text[authority_end] != '?' &&
               text[authority_end] != '#')
            ++authority_end;
        const auto user_end = text.rfind('@', authority_end - 1);
        if (user_end != std::string::npos && user_end >= start && user_end < authority_end) {
            text.replace(start, user_end - start, "***");
            // The replacement moved the end of the URL, and the query step below relies on it.
            end = start;
            while (end < text.size() && !url_end(text[end])) ++end;
        }
        const auto query = text.find_first_of("?#", start);
        if (query != std::string::npos && query < end && end - query > 1) {
            text.replace(query + 1, end - query - 1, "[query]");
        }
    }
}

bool local_char(char c) {
    return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool domain_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }

void replace_emails(std::string& text) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        std::size_t first = at;
        while (first > 0 && local_char(text[first - 1])) --first;
        if (first > 1 && first < at && text[first - 1] == ':' && local_char(text[first - 2])) {
            // user:password@host without a scheme, as proxy settings may hold them.
            std::size_t user = first - 1;
            while (user > 0 && local_char(text[user - 1])) --user;
            text.replace(user, at - user, "***");
            at = user + 3;
            continue;
        }
        std::size_t last = at + 1;
        while (last < text.size() && domain_char(text[last])) ++last;
        const std::string_view domain = std::string_view(text).substr(at + 1, last - at - 1);
        // The dot test comes before back(), which needs a domain that is not empty. An address
        // already masked has '*' before its '@', which is no local_char, so first equals at and it
        // is left alone.
        if (first == at || domain.find('.') == std::string_view::npos || domain.back() == '.')
            continue;
        if (at - first == 4 && text.compare(first + 1, 3, "***") == 0) continue;
        text.replace(first + 1, at - first - 1, "***");
        at = first + 4;
    }
}

bool token_char(char c) {
    return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

// WireGuard keys (43 base64 characters and "=") and runs of 32 or more characters that mix
// letters and digits, as tokens and keys do; paths with many folders are left alone.
void replace_long_runs(std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!token_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        bool digit = false, letter = false;
        int slashes = 0;
        while (end < text.size() && token_char(text[end])) {
            digit = digit || is_digit(text[end]);
            letter = letter || (is_alnum(text[end]) && !is_digit(text[end]));
            slashes += text[end] == '/';
            ++end;
        }
        const std::size_t length = end - i;
        const bool wg_key = length == 44 && text[end - 1] == '=';
        // A run of key shape needs no mix of letters and digits and may hold any number of
        // slashes. Since '=' is a token character, a name joined to its value by '=' counts
        // towards the run and is masked with it.
        if (wg_key || (length >= 32 && digit && letter && slashes <= 3)) {
            text.replace(i, length, MASK);
            end = i + MASK.size();
        }
        i = end;
    }
}

}  // namespace

void remember_secret(SecretKind kind, std::string_view value) {
    // So short a value would also match inside ordinary words and blank out harmless text.
    if (value.size() < 4) return;
    const std::string replacement = replacement_for(kind, value);
    std::lock_guard lock(secrets_mutex);
    bool added = false;
    for (auto& form : quoted_forms(value)) {
        const bool known = std::any_of(secrets_order.begin(), secrets_order.end(),
                                       [&](const Remembered& r) { return r.value == form; });
        // A known form keeps its first replacement and its place in the queue; being remembered
        // again does not make it newer.
        if (!known) secrets_order.push_back({std::move(form), replacement});
        added = added || !known;
    }
    // The session's token is remembered at every request: most calls change nothing.
    if (!added) return;
    while (secrets_order.size() > MAX_REMEMBERED) secrets_order.pop_front();
    // Longer values first: one remembered value may hold another.
    SecretList list(secrets_order.begin(), secrets_order.end());
    // Sorts the copy, so secrets_order keeps the order of arrival that dropping relies on.
    std::stable_sort(list.begin(), list.end(), [](const Remembered& a, const Remembered& b) {
        return a.value.size() > b.value.size();
    });
    secrets_snapshot = std::make_shared<const SecretList>(std::move(list));
}

void forget_secrets_for_testing() {
    std::lock_guard lock(secrets_mutex);
    secrets_order.clear();
    secrets_snapshot = std::make_shared<SecretList>();
}

std::string redact(std::string_view input) {
    std::string text(input);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    // Remembered values first, so a pattern cannot cut one in two and leave a piece behind.
    replace_remembered(text, true);
    // Has to precede replace_long_runs: a UUID is 36 token characters, mostly a mix of letters and
    // digits, and would end as a plain mark instead of its hash.
    replace_uuids(text);
    replace_named_values(text);
    replace_bearer(text);
    replace_url_parts(text);
    replace_emails(text);
    replace_long_runs(text);
    replace_remembered(text, false);
    return text;
}

std::string redact_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Splits before redacting, because redact turns a newline into a space. Each piece gets a
    // newline, so a last line without one gains it, and empty text stays empty.
    while (!text.empty()) {
        const auto end = text.find('\n');
        out += redact(text.substr(0, end));
        out += '\n';
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string device_hash(std::string_view id) {
    // FNV-1a: stable across builds and platforms, unlike std::hash.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : id) {
        // Lowered first, so an id written in upper or lower case gives the same hash.
        hash ^= static_cast<unsigned char>(lower(c));
        hash *= 1099511628211ull;
    }
    char out[24];
    std::snprintf(out, sizeof out, "device#%08x", static_cast<unsigned>(hash >> 32));
    return out;
}

std::string mask_email(std::string_view email) {
    // The last '@' separates the domain. Without one, or with nothing before it, no part can be
    // kept and the whole value is masked.
    const auto at = email.rfind('@');
    if (at == std::string_view::npos || at == 0) return std::string(MASK);
    return std::string(email.substr(0, 1)) + "***" + std::string(email.substr(at));
}

std::string cut_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back from the limit to the start of a character. "aé" is three bytes; with a limit of
    // 2 the third is a continuation byte, so end drops to 1 and the result is "a …(+2 bytes)". The
    // note comes on top of the limit.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::size_t dropped = text.size() - end;
    text.resize(end);
    text += " …(+" + std::to_string(dropped) + " bytes)";
    return text;
}

}  // namespace client::log
