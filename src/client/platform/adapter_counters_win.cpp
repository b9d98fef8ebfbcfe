/*
 * Turns the alias into the interface's LUID, then fetches that interface's row and takes its octet
 * counts; a failure at either step gives none.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// The interface table's declarations need the socket address types first.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include "client/platform/adapter_counters.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {

std::optional<AdapterCounters> adapter_counters(const std::string& alias) {
    NET_LUID luid{};
    if (ConvertInterfaceAliasToLuid(to_wide(alias).c_str(), &luid) != NO_ERROR) return std::nullopt;
    MIB_IF_ROW2 row{};
    // GetIfEntry2 finds the row by the LUID set here.
    row.InterfaceLuid = luid;
    if (GetIfEntry2(&row) != NO_ERROR) return std::nullopt;
    return AdapterCounters{row.InOctets, row.OutOctets};
}

}  // namespace client::platform
