#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace client::log {

enum class Level { info, warn, error };

struct LogOptions {
    std::filesystem::path folder;  // empty: the "logs" folder of the data folder
    std::size_t max_file_size = 1024 * 1024;
    std::size_t max_files = 3;  // the current file and two older ones
    // Beyond this the oldest waiting lines are dropped. Each slot takes about 400 bytes from the
    // start, and events come a few a second at most.
    std::size_t queue_lines = 1024;
};

// Opens the log and starts its writer thread; a log already open is closed first. Failing to
// open it leaves the program without a log, never without its window: returns false then.
bool start(LogOptions options = {});

// Writes every waiting line and closes the log. Safe to call when it is not open.
void stop() noexcept;

// Waits until every line written so far is on the disk; false after `limit` or when no log is
// open.
bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) noexcept;

// Queues one line and returns: never waits for the disk, from any thread. The text is redacted
// on the writer thread before it reaches the file; before start() it is dropped.
void write(Level level, std::string_view text) noexcept;
inline void info(std::string_view text) noexcept { write(Level::info, text); }
inline void warn(std::string_view text) noexcept { write(Level::warn, text); }
inline void error(std::string_view text) noexcept { write(Level::error, text); }

// The folder the log is in (the default one when none is open).
std::filesystem::path folder();

// The log's files in `dir`, oldest first.
std::vector<std::filesystem::path> files(const std::filesystem::path& dir);

// Lines dropped because the queue was full, and failures to write, since start().
std::uint64_t dropped_lines() noexcept;

inline constexpr std::size_t MAX_LINE_BYTES = 4096;

}  // namespace client::log
