/*
 * Looks for a listening row with the given port in a snapshot of the system's IPv4 TCP table. A
 * table that cannot be read counts as no listener.
 */
#include <windows.h>
#include <winsock2.h>
// after windows.h and winsock2.h, which they build on
#include <iphlpapi.h>
#include <tcpmib.h>

#include <vector>

#include "client/platform/tcp_listeners.h"

namespace client::platform {

bool tcp_port_has_listener(int port) {
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        const ULONG status =
            GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
        if (status == ERROR_INSUFFICIENT_BUFFER) {
            // The call has put the needed size into size; the extra 4096 bytes leave room for
            // connections opened before the next try.
            buffer.resize(size + 4096);
            continue;
        }
        if (status != NO_ERROR) return false;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            // The row keeps the port in network byte order: port 80 reads as 0x5000 until ntohs
            // swaps it.
            if (row.dwState == MIB_TCP_STATE_LISTEN &&
                ntohs(static_cast<u_short>(row.dwLocalPort)) == port)
                return true;
        }
        return false;
    }
    return false;
}

}  // namespace client::platform
