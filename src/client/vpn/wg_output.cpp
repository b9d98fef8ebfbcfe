/*
 * Turns the text printed by wg.exe into yes/no answers for the tunnel check and into totals and
 * speeds for the statistics. Text is cut into lines, then into fields, and a field counts as a
 * number only when it is all digits, so error messages and blank lines drop out without an error
 * path. The line and field helpers return views into the caller's text, which must outlive them.
 */
#include "client/vpn/wg_output.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace client::vpn {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool all_digits(std::string_view field) {
    return !field.empty() &&
           std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares a digit string with a number without converting it, so no length overflows.
bool digits_above(std::string_view digits, std::uint64_t limit) {
    const auto first = digits.find_first_not_of('0');
    // Only zeros, such as "000": the value is 0, which is above no unsigned limit.
    if (first == std::string_view::npos) return false;
    digits.remove_prefix(first);
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Too long for 64 bits, so larger than whatever limit was passed.
    if (parsed.ec == std::errc::result_out_of_range) return true;
    return value > limit;
}

std::optional<std::int64_t> to_count(std::string_view digits) {
    // Needed before from_chars, which would accept a minus sign for a signed type; the counters
    // returned here are therefore never negative.
    if (!all_digits(digits)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // The last line may lack a newline; text that ends in one adds no empty line, so "a\nb\n"
        // gives "a" and "b".
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Caps at the maximum instead of overflowing. b must not be negative, or the subtraction in the
// test would itself overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b
               ? std::numeric_limits<std::int64_t>::max()
               : a + b;
}

}  // namespace

std::string trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const auto start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool has_wg_handshake(std::string_view text) {
    for (const auto line : lines_of(text)) {
        const auto fields = split_fields(line);
        if (fields.size() < 2) continue;
        // A peer line ending in 0 does not count, but a later peer with a real time still does.
        if (all_digits(fields.back()) && digits_above(fields.back(), 0)) return true;
    }
    return false;
}

bool has_traffic_above(std::string_view text, std::uint64_t bytes) {
    for (const auto line : lines_of(text))
        for (const auto field : split_fields(line))
            if (all_digits(field) && digits_above(field, bytes)) return true;
    return false;
}

TransferTotals parse_transfer(std::string_view text) {
    TransferTotals totals;
    // Kept in a named variable because the lines below are views into it.
    const auto trimmed = trim(text);
    for (const auto line : lines_of(trimmed)) {
        const auto fields = split_fields(line);
        if (fields.size() < 3) continue;
        const auto received = to_count(fields[1]);
        const auto sent = to_count(fields[2]);
        // Both counters are checked before either is added, so "k 100 x" adds nothing to received.
        if (!received || !sent) continue;
        totals.received = saturating_add(totals.received, *received);
        totals.sent = saturating_add(totals.sent, *sent);
    }
    return totals;
}

std::optional<TrafficStats> next_stats(const TransferTotals& previous, const TransferTotals& now) {
    if (now.received == 0 && now.sent == 0 && previous.received == 0 && previous.sent == 0)
        return std::nullopt;
    TrafficStats stats;
    // Speeds are bytes per poll: sent going from 1000 to 1500 gives 500. After a fall from 1000 to
    // 0 the speed is 0 and the total drops to 0.
    stats.upload_speed = std::max<std::int64_t>(0, now.sent - previous.sent);
    stats.download_speed = std::max<std::int64_t>(0, now.received - previous.received);
    stats.total_up = now.sent;
    stats.total_down = now.received;
    return stats;
}

}  // namespace client::vpn
