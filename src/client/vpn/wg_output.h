#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.h"

namespace client::vpn {

// Text without surrounding white space.
std::string trim(std::string_view text);

// Fields of one line, split at runs of white space.
std::vector<std::string_view> split_fields(std::string_view line);

// Output of "wg show <tunnel> latest-handshakes": true when any peer line of two or more fields
// ends in a Unix time above 0.
bool has_wg_handshake(std::string_view text);

// Output of "wg show <tunnel> transfer": true when any all-digit field of any line is above
// `bytes`.
bool has_traffic_above(std::string_view text, std::uint64_t bytes);

struct TransferTotals {
    std::int64_t received = 0;
    std::int64_t sent = 0;
};

// Sums the received (second) and sent (third) counters over the peer lines; a line whose
// counters are not plain digits, or do not fit, is skipped.
TransferTotals parse_transfer(std::string_view text);

// The statistics after a poll that read `now`, the previous poll having read `previous`; none
// while both are all zero, so an idle tunnel leaves the record alone. Falling counters give 0.
std::optional<TrafficStats> next_stats(const TransferTotals& previous, const TransferTotals& now);

}  // namespace client::vpn
