// dev_service: the stand-in service for development and manual tests.
#include "dev_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Printed as it stands. Nothing here is derived from Options or parse, so a new option or a
// changed default needs a matching edit in this text.
const char* const kHelp = R"(Usage: dev_service [options]

Stand-in for the PeloraVPN service: the HTTP API under /api (with GET /connecttest.txt),
a SOCKS5 server and a WebSocket tunnel endpoint. Runs until interrupted (Ctrl+C, SIGTERM).

Listening
  --host ADDR              address to listen on (default 127.0.0.1)
  --public-host ADDR       address named in handed-out configurations (default: --host)
  --api-port N             HTTP API and /connecttest.txt (default 8811; 0: any free port)
  --socks-port N           SOCKS5 server (default 0: any free port)
  --ws-port N              WebSocket tunnel endpoint (default 0: any free port)
  --threads N              worker threads (default 4)

Accounts
  --demo-email EMAIL       create this account at start (with --demo-password)
  --demo-password TEXT     its password; there is no built-in one
  --demo-username NAME     its user name (default demo)
  --users-file PATH        keep accounts in this JSON file (default: memory only)
  --device-limit N         devices per account (default 2)
  --pbkdf2-iterations N    PBKDF2-HMAC-SHA256 rounds for new password hashes (default 100000)

Channels and content
  --region ID=NAME         serve this channel (repeat; default: the five built-in channels)
  --region-mode ID=MODE    ws, socks5, wireguard or off (default: overseas* ws,
                           mainland socks5, mainland_2 wireguard)
  --wireguard-endpoint H:P Endpoint of WireGuard configurations (default <public host>:51820)
  --release-answer JSON    answer of GET /api/release/check (default {"hasUpdate": false})
  --banner-link URL        linkUrl of the advertising banner (default none)
  --no-banner              answer the banner description with "enabled": false
  --deny-host HOST         SOCKS5 CONNECT to HOST is refused as not allowed (repeat)

Faults (default: a healthy service)
  --refuse-session         refuse the multiplexed session mode
  --session-b64-only       refuse the binary session attempt, accept the base64 one
  --session-answer-b64     accept the binary session attempt but announce base64
  --refuse-open            refuse every stream open / connect
  --delay-open-ms N        wait N ms before answering a stream open / connect
  --close-ws-after-bytes N close each WebSocket after N payload bytes
  --close-ws-after-ms N    close each WebSocket N ms after it opened
  --api-fault KIND         html_502, empty_body or stall for every /api request
  --empty-body-status N    HTTP status sent with --api-fault empty_body (default 200)
  --accept-any-token       do not check the tunnel token

  --help                   show this text
)";

// Accepts 0 to 2147483647, so the result fits an int. stoll stops quietly at the first character
// it cannot use, hence the check of used: "80x" gives used = 2 against a size of 3 and is refused.
// Its own exceptions and the one thrown here end in the same message, which names the option.
int number(const std::string& option, const std::string& value) {
    try {
        std::size_t used = 0;
        long long v = std::stoll(value, &used);
        if (used != value.size() || v < 0 || v > 2147483647) throw std::out_of_range(value);
        return static_cast<int>(v);
    } catch (const std::exception&) {
        throw std::invalid_argument(option + " needs a non-negative number, not \"" + value + "\"");
    }
}

// Splits at the first '=', so "a=b=c" gives "a" and "b=c". An empty ID is refused, while an empty
// value, as in "a=", passes and is left to the caller to judge.
std::pair<std::string, std::string> pair_of(const std::string& option, const std::string& value) {
    auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0)
        throw std::invalid_argument(option + " needs ID=VALUE, not \"" + value + "\"");
    return {value.substr(0, eq), value.substr(eq + 1)};
}

// Checks the range before the cast, which would otherwise turn 65536 into 0, a request for an
// ephemeral port. A plain 0 is accepted.
std::uint16_t port_of(const std::string& option, const std::string& value) {
    int v = number(option, value);
    if (v > 65535) throw std::invalid_argument(option + ": " + value + " is no port");
    return static_cast<std::uint16_t>(v);
}

// Turns the command line into Options, starting from the defaults of that struct. Arguments are
// read left to right; a repeated option overwrites its earlier value, except --region and
// --deny-host, which add to a list. Bad input throws std::invalid_argument, which main reports.
dev_service::Options parse(int argc, char** argv) {
    dev_service::Options o;
    auto& f = o.faults;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves i past it, so the loop does not see it as an option.
        // Whatever follows is taken, even text starting with "--". The reference a stays bound to
        // the option's own element, so error messages still name the option after i has moved.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            // Leaves at once, so options after --help are not examined, but a bad one before it
            // has already thrown.
            std::cout << kHelp;
            std::exit(0);
        } else if (a == "--host")
            o.host = value();
        else if (a == "--public-host")
            o.public_host = value();
        else if (a == "--api-port")
            o.api_port = port_of(a, value());
        else if (a == "--socks-port")
            o.socks_port = port_of(a, value());
        else if (a == "--ws-port")
            o.ws_port = port_of(a, value());
        else if (a == "--threads")
            o.threads = std::max(1, number(a, value()));
        else if (a == "--demo-email")
            o.demo_email = value();
        else if (a == "--demo-password")
            o.demo_password = value();
        else if (a == "--demo-username")
            o.demo_username = value();
        else if (a == "--users-file")
            o.users_file = value();
        else if (a == "--device-limit")
            o.device_limit = number(a, value());
        else if (a == "--pbkdf2-iterations")
            o.pbkdf2_iterations = std::max(1, number(a, value()));
        else if (a == "--region")
            o.regions.push_back(pair_of(a, value()));
        else if (a == "--region-mode") {
            auto [id, mode] = pair_of(a, value());
            // Modes are checked here so that a typing error stops the program at start. The ID is
            // not compared with the --region list, which may still grow with later arguments.
            if (mode != "ws" && mode != "socks5" && mode != "wireguard" && mode != "off")
                throw std::invalid_argument("--region-mode: unknown mode \"" + mode + "\"");
            o.region_modes[id] = mode;
        } else if (a == "--wireguard-endpoint")
            o.wireguard_endpoint = value();
        else if (a == "--release-answer")
            o.release_answer = value();
        else if (a == "--banner-link")
            o.banner_link_url = value();
        else if (a == "--no-banner")
            o.banner_enabled = false;
        else if (a == "--deny-host")
            o.socks_denied_hosts.push_back(value());
        else if (a == "--refuse-session")
            f.refuse_session = true;
        else if (a == "--session-b64-only")
            f.session_b64_only = true;
        else if (a == "--session-answer-b64")
            f.session_answer_b64 = true;
        else if (a == "--refuse-open")
            f.refuse_open = true;
        else if (a == "--delay-open-ms")
            f.delay_open_ms = number(a, value());
        else if (a == "--close-ws-after-bytes")
            f.close_ws_after_bytes = number(a, value());
        else if (a == "--close-ws-after-ms")
            f.close_ws_after_ms = number(a, value());
        else if (a == "--api-fault") {
            // One field holds the kind, so API faults exclude one another and the last one given
            // counts.
            std::string k = value();
            if (k == "html_502")
                f.api = dev_service::Faults::Api::html_502;
            else if (k == "empty_body")
                f.api = dev_service::Faults::Api::empty_body;
            else if (k == "stall")
                f.api = dev_service::Faults::Api::stall;
            else
                throw std::invalid_argument("--api-fault: unknown kind \"" + k + "\"");
        } else if (a == "--empty-body-status")
            f.empty_body_status = number(a, value());
        else if (a == "--accept-any-token")
            f.refuse_wrong_token = false;
        else
            throw std::invalid_argument("unknown option " + a + " (see --help)");
    }
    // Compares emptiness rather than presence, so an option given as an empty string counts as
    // missing. It has to wait until the loop ends because the two may come in either order.
    if (o.demo_email.empty() != o.demo_password.empty())
        throw std::invalid_argument("--demo-email and --demo-password go together");
    return o;
}

}  // namespace

// Parses the options, runs the service on its own threads and keeps this thread waiting for a
// signal. Returns 0 after an orderly stop and 1 when the options or the start fail.
int main(int argc, char** argv) {
    try {
        dev_service::Options options = parse(argc, argv);
        // Blocked before any thread starts, so only sigwait below sees them.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // New threads inherit this mask. With a signal left unblocked, its default action would
        // end the process without reaching service.stop().
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);

        dev_service::Service service(options);
        service.start();
        // Printed after start() because ports given as 0 have their real numbers only once the
        // listeners are bound.
        std::printf("dev_service listening:\n");
        std::printf("  API        %s  (and GET /connecttest.txt)\n", service.api_base().c_str());
        std::printf("  SOCKS5     %s:%u\n", options.host.c_str(), service.socks_port());
        std::printf("  tunnel     %s\n", service.ws_url().c_str());
        if (!options.demo_email.empty())
            std::printf("  demo account %s\n", options.demo_email.c_str());
        // Into a pipe or file stdout is fully buffered; without the flush a script waiting for the
        // ports would see nothing while the service runs.
        std::fflush(stdout);
        int sig = 0;
        // A blocked signal that arrived during start is still pending and is taken here at once,
        // so an early Ctrl+C is not lost.
        sigwait(&signals, &sig);
        // The destructor calls stop() again, which then finds nothing running and returns.
        service.stop();
        return 0;
    } catch (const std::exception& e) {
        // Reached for bad options as well as a failed start. The service, if it was built, has
        // been destroyed by then, as unwinding leaves the try block first.
        std::fprintf(stderr, "dev_service: %s\n", e.what());
        return 1;
    }
}
