#pragma once

// Stand-in for the PeloraVPN service: HTTP API, SOCKS5 server, WebSocket tunnel endpoint.
// Tests start it in-process on ephemeral ports (port 0); the dev_service executable wraps it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dev_service {

struct Faults {
    bool refuse_session = false;    // answer "session" with an error
    bool session_b64_only = false;  // refuse the binary session attempt, accept the base64 one
    bool refuse_open = false;       // answer every stream "open" with "error"
    int delay_open_ms = 0;          // wait before answering "open"/"connect"
    std::int64_t close_ws_after_bytes =
        0;                      // close a WebSocket after this many payload bytes (0: never)
    int close_ws_after_ms = 0;  // close a WebSocket this long after it opened (0: never)
    enum class Api { healthy, html_502, empty_body, stall } api = Api::healthy;
    bool refuse_wrong_token = true;   // the tunnel checks its token
    bool session_answer_b64 = false;  // accept the binary session attempt but announce base64
    bool session_plain = false;       // a session that offers neither credit nor "end"
    int empty_body_status = 200;      // status sent with Api::empty_body
};

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t api_port = 8811;  // also serves GET /connecttest.txt
    std::uint16_t socks_port = 0;   // 0: ephemeral
    std::uint16_t ws_port = 0;      // 0: ephemeral
    int threads = 4;
    int device_limit = 2;
    std::string users_file;  // optional JSON file to keep users in
    std::string demo_email;  // created at start when non-empty
    std::string demo_password;
    std::string demo_username = "demo";
    // Region id -> display name; empty: the five built-in channels.
    std::vector<std::pair<std::string, std::string>> regions;
    // Region id -> "ws" | "socks5" | "wireguard". Default: overseas* ws, mainland socks5,
    // mainland_2 wireguard.
    std::map<std::string, std::string> region_modes;
    // Answer of GET /release/check (a JSON object text); empty: {"hasUpdate": false}.
    std::string release_answer;
    Faults faults;

    std::string public_host;         // host named in handed-out configs; empty: host
    int pbkdf2_iterations = 100000;  // PBKDF2-HMAC-SHA256 rounds for new password hashes
    bool banner_enabled = true;      // GET /content/ad-banner "enabled"
    std::string banner_link_url;     // its "linkUrl"
    std::string banner_image;        // bytes of GET /content/banner/image; empty: the drawn GIF
    std::string wireguard_endpoint;  // "Endpoint" of WireGuard configs; empty: <public host>:51820
    std::vector<std::string> socks_denied_hosts;  // CONNECT to these is "not allowed" (reply 2)
    int handshake_timeout_ms = 30000;  // SOCKS5 negotiation, WebSocket handshake and first message
    int connect_timeout_ms = 10000;    // outgoing connections to destinations
    int api_idle_timeout_ms = 60000;   // an HTTP connection idle this long is closed
};

class Service {
  public:
    explicit Service(Options options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds every listener (throws std::runtime_error on failure) and starts the worker threads.
    void start();
    void stop();
    // The tunnel endpoint alone goes down as in a server restart: its listener closes and every
    // tunnel WebSocket drops. restart_tunnel listens on the same port again (throws
    // std::runtime_error when it cannot). Neither may run beside start or stop.
    void stop_tunnel();
    void restart_tunnel();

    std::uint16_t api_port() const;
    std::uint16_t socks_port() const;
    std::uint16_t ws_port() const;
    std::string api_base() const;  // "http://127.0.0.1:<port>/api"
    std::string ws_url() const;    // "ws://127.0.0.1:<port>/tunnel"

    // Tunnel tokens and SOCKS5 credentials tests may use directly, without an account.
    std::string add_tunnel_token();  // a valid token
    void add_socks_user(const std::string& username, const std::string& password);

    // Faults may be changed while running.
    void set_faults(const Faults& faults);

    // Usage reports received, per user e-mail: sums of bytes_up, bytes_down, online_seconds, count.
    struct Usage {
        std::int64_t bytes_up = 0, bytes_down = 0, online_seconds = 0;
        int reports = 0;
    };
    std::map<std::string, Usage> usage() const;

    // Number of tunnel streams currently open on the server side (for leak checks). A stream
    // counts before its "ok"/"opened" is sent; after a client-side close it settles shortly
    // (poll), after a destination-side close before the client hears "closed".
    int open_tunnel_streams() const;
    // Connections the tunnel endpoint has accepted: sessions, single streams and pings alike.
    int tunnel_connections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dev_service
