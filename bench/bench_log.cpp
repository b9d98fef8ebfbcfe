// What a log line costs the thread that writes it, against the plain synchronous alternative
// measured in the same run (format, write and flush to a file on the caller's thread), and
// what the writer thread gets through: redaction plus the file, with rotation at 1 MiB.
//   caller:  one thread, then 8 at once, each queueing typical event lines
//   sync:    the same lines through fprintf + fflush on the caller's thread
//   redact:  the writer's redaction of one such line
//
// Usage: bench_log [--lines N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/log/log.h"
#include "client/log/redact.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string event_line(int i) {
    return "proxy connect, channel overseas_" + std::to_string(i % 3) +
           ": failed: SOCKS5 认证失败 (HTTP 502) {\"detail\":\"token " + std::to_string(i) +
           "abcdefabcdef expired\"} https://api.example.com/vpn/config?regionId=overseas";
}

// Nanoseconds per call of fn(i), over `lines` calls on each of `threads` threads.
template <class F>
double ns_per_line(int threads, int lines, F&& fn) {
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) fn(t * lines + i);
        });
    for (auto& th : pool) th.join();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ns / lines;  // per line of one thread: what each caller waited
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 20000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--lines") == 0) lines = std::atoi(argv[i + 1]);

    const auto dir = std::filesystem::temp_directory_path() /
                     ("bench_log_" + std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> texts;
    for (int i = 0; i < 8 * lines; ++i) texts.push_back(event_line(i));

    client::log::start({.folder = dir / "logs"});
    const double caller1 = ns_per_line(1, lines, [&](int i) { client::log::info(texts[i]); });
    const auto drain_start = Clock::now();
    client::log::flush(std::chrono::milliseconds(60000));
    const double drain_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - drain_start).count();
    const double caller8 = ns_per_line(8, lines, [&](int i) { client::log::info(texts[i]); });
    client::log::flush(std::chrono::milliseconds(60000));
    const auto dropped = client::log::dropped_lines();
    client::log::stop();

    std::FILE* file = std::fopen((dir / "sync.log").string().c_str(), "a");
    const double sync1 = ns_per_line(1, lines, [&](int i) {
        std::fprintf(file, "%s\n", texts[i].c_str());
        std::fflush(file);
    });
    std::fclose(file);

    const auto redact_start = Clock::now();
    std::size_t kept = 0;
    for (int i = 0; i < lines; ++i) kept += client::log::redact(texts[i]).size();
    const double redact_us =
        std::chrono::duration<double, std::micro>(Clock::now() - redact_start).count() / lines;

    std::uintmax_t log_bytes = 0;
    int files = 0;
    for (const auto& f : client::log::files(dir / "logs")) {
        log_bytes += std::filesystem::file_size(f);
        ++files;
    }
    std::filesystem::remove_all(dir);

    std::printf("caller, 1 thread:   %8.0f ns a line (synchronous write+flush: %8.0f ns)\n",
                caller1, sync1);
    std::printf("caller, 8 threads:  %8.0f ns a line\n", caller8);
    std::printf(
        "writer: %d lines drained %.0f ms after the last was queued; redaction %.1f us a "
        "line; %d files, %ju bytes; %ju lines dropped by the full queue\n",
        lines, drain_ms, redact_us, files, log_bytes, static_cast<std::uintmax_t>(dropped));
    std::printf(
        "RESULT log caller_ns=%.0f caller8_ns=%.0f sync_ns=%.0f caller_vs_sync=%.2f "
        "redact_us=%.1f drain_ms=%.0f files=%d dropped=%ju kept_bytes=%zu\n",
        caller1, caller8, sync1, caller1 / sync1, redact_us, drain_ms, files,
        static_cast<std::uintmax_t>(dropped), kept);
    return 0;
}
