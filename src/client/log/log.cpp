// The one file that sees spdlog (header-only, its compile definitions set in CMake).
#include "client/log/log.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "client/log/redact.h"
#include "client/paths.h"

namespace client::log {
namespace {

constexpr const char* FILE_NAME = "PeloraVPN.log";
// A caller never queues more than this; the writer cuts the redacted line to MAX_LINE_BYTES.
constexpr std::size_t MAX_QUEUED_BYTES = 64 * 1024;

std::atomic<std::uint64_t> write_failures{0};

// Runs on the writer thread: every line is redacted here, so whatever a caller hands in, the
// file only ever sees the redacted form. Each line goes to the system at once, so a crash
// loses none that were written.
class RedactingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit RedactingSink(std::shared_ptr<spdlog::sinks::sink> file) : file_(std::move(file)) {}

    // Every flush request that has passed through the queue, counted for flush() to wait on.
    std::uint64_t flushed() {
        std::lock_guard lock(count_mutex_);
        return flushed_;
    }
    bool wait_flushed(std::uint64_t target, std::chrono::milliseconds limit) {
        std::unique_lock lock(count_mutex_);
        return flushed_cv_.wait_for(lock, limit, [&] { return flushed_ >= target; });
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string clean = cut_utf8(
            redact(std::string_view(msg.payload.data(), msg.payload.size())), MAX_LINE_BYTES);
        spdlog::details::log_msg line(msg);
        line.payload = spdlog::string_view_t(clean.data(), clean.size());
        file_->log(line);
        file_->flush();
    }

    void flush_() override {
        file_->flush();
        {
            std::lock_guard lock(count_mutex_);
            ++flushed_;
        }
        flushed_cv_.notify_all();
    }

  private:
    std::shared_ptr<spdlog::sinks::sink> file_;
    std::mutex count_mutex_;
    std::condition_variable flushed_cv_;
    std::uint64_t flushed_ = 0;
};

struct OpenLog {
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;
    std::shared_ptr<RedactingSink> sink;
    std::filesystem::path folder;
};

std::mutex log_mutex;  // guards current
std::shared_ptr<OpenLog> current;
std::mutex flush_mutex;  // one flush at a time, so each waits for its own request

std::shared_ptr<OpenLog> current_log() {
    std::lock_guard lock(log_mutex);
    return current;
}

spdlog::level::level_enum level_of(Level level) {
    switch (level) {
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        default:
            return spdlog::level::info;
    }
}

std::filesystem::path default_folder() { return data_dir() / "logs"; }

}  // namespace

bool start(LogOptions options) {
    stop();
    try {
        auto log = std::make_shared<OpenLog>();
        log->folder = options.folder.empty() ? default_folder() : options.folder;
        std::filesystem::create_directories(log->folder);
        // Redacted, but still the user's own: nobody else's to read where the system asks.
        std::error_code ignored;
        std::filesystem::permissions(log->folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ignored);
        const std::size_t rotated = options.max_files > 1 ? options.max_files - 1 : 0;
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (log->folder / FILE_NAME).native(), options.max_file_size, rotated);
        file->set_pattern("%Y-%m-%d %H:%M:%S.%e %z %L [%t] %v");
        log->sink = std::make_shared<RedactingSink>(file);
        log->pool = std::make_shared<spdlog::details::thread_pool>(options.queue_lines, 1);
        // Overrun, not block: a full queue drops its oldest line rather than stall a caller.
        log->logger = std::make_shared<spdlog::async_logger>(
            "pelora", log->sink, log->pool, spdlog::async_overflow_policy::overrun_oldest);
        log->logger->set_level(spdlog::level::info);
        log->logger->set_error_handler([](const std::string&) { ++write_failures; });
        write_failures = 0;
        std::lock_guard lock(log_mutex);
        current = std::move(log);
        return true;
    } catch (const std::exception&) {
        // No log is better than no program: the caller carries on without one.
        return false;
    }
}

void stop() noexcept {
    std::shared_ptr<OpenLog> log;
    {
        std::lock_guard lock(log_mutex);
        log = std::move(current);
    }
    if (!log) return;
    try {
        // The pool's destructor writes what is queued and joins its thread; the queued lines
        // keep the logger alive until then.
        log->logger.reset();
        log->pool.reset();
    } catch (...) {
        // Lines that could not be written are lost; the program goes on.
    }
}

bool flush(std::chrono::milliseconds limit) noexcept {
    try {
        const auto log = current_log();
        if (!log) return false;
        std::lock_guard lock(flush_mutex);
        const std::uint64_t target = log->sink->flushed() + 1;
        log->logger->flush();
        return log->sink->wait_flushed(target, limit);
    } catch (...) {
        return false;
    }
}

void write(Level level, std::string_view text) noexcept {
    try {
        const auto log = current_log();
        if (!log) return;
        if (text.size() > MAX_QUEUED_BYTES) text = text.substr(0, MAX_QUEUED_BYTES);
        log->logger->log(level_of(level), spdlog::string_view_t(text.data(), text.size()));
    } catch (...) {
        ++write_failures;
    }
}

std::filesystem::path folder() {
    const auto log = current_log();
    return log ? log->folder : default_folder();
}

std::vector<std::filesystem::path> files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    for (int index = 9; index >= 0; --index) {
        const std::string name =
            index == 0 ? FILE_NAME : "PeloraVPN." + std::to_string(index) + ".log";
        std::error_code ec;
        if (std::filesystem::is_regular_file(dir / name, ec)) found.push_back(dir / name);
    }
    return found;
}

std::uint64_t dropped_lines() noexcept {
    std::uint64_t dropped = write_failures.load();
    if (const auto log = current_log()) {
        try {
            dropped += log->pool->overrun_counter();
        } catch (...) {
        }
    }
    return dropped;
}

}  // namespace client::log
