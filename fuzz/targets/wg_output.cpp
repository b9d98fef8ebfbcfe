// What "wg show", "sc query" and "sc qc" print, as the statistics poller and the service control
// read it.
#include <cstdint>

#include "client/platform/process_runner.h"
#include "client/vpn/service_query.h"
#include "client/vpn/wg_output.h"
#include "stubs/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // The first byte becomes the exit code and the rest the printed text, so an input can vary the
    // two independently.
    const std::uint8_t exit_code = in.byte();
    const std::string_view text = in.rest();
    using namespace client::vpn;
    (void)has_wg_handshake(text);
    (void)has_traffic_above(text, 0);
    (void)has_traffic_above(text, UINT64_MAX);
    const TransferTotals totals = parse_transfer(text);
    // Negative totals stop the run here, before either next_stats call uses them.
    if (totals.received < 0 || totals.sent < 0) __builtin_trap();
    (void)next_stats(TransferTotals{}, totals);
    (void)next_stats(totals, TransferTotals{1, 1});
    (void)split_fields(text);
    (void)trim(text);
    client::platform::ProcessResult sc;
    // 0xFF is mapped to -1, which a byte cannot hold; other values pass unchanged, so 0x05 gives
    // 5.
    sc.exit_code = exit_code == 0xFF ? -1 : exit_code;
    sc.out = std::string(text);
    (void)sc_says_exists(sc);
    (void)sc_says_running(sc);
    (void)sc_says_owner(sc, R"(C:\Users\a\.tarnvale\Tarnvale.conf)");
    (void)sc_says_owner(sc, "");
    // The second pass has the same text in err and nothing in out; the copy must come before the
    // clear.
    sc.err = sc.out;
    sc.out.clear();
    (void)sc_says_exists(sc);
    (void)sc_says_running(sc);
    return 0;
}
