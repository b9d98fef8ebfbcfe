#include <mutex>
#include <nlohmann/json.hpp>

#include "client/file_text.h"
#include "client/json_text.h"
#include "client/platform/atomic_file.h"
#include "client/platform/logon_task.h"
#include "client/platform/system.h"

// Stands in for the user's RunOnce key: a JSON object of value name -> command line.
namespace client::platform {
namespace {

using nlohmann::ordered_json;

std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

class FileLogonTask : public LogonTask {
  public:
    explicit FileLogonTask(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> read() override {
        std::lock_guard lock(file_mutex());
        const auto key = load();
        const auto it = key.find(LOGON_TASK_NAME);
        if (it == key.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    void set(const std::string& command) override {
        std::lock_guard lock(file_mutex());
        auto key = load();
        key[LOGON_TASK_NAME] = command;
        save(key);
    }

    void clear() override {
        std::lock_guard lock(file_mutex());
        auto key = load();
        if (key.erase(LOGON_TASK_NAME) == 0) return;
        save(key);
    }

  private:
    ordered_json load() const {
        std::error_code ec;
        if (!std::filesystem::exists(file_, ec)) return ordered_json::object();
        const auto text = read_file_text(file_);
        if (!text) throw LogonTaskError("cannot read " + file_.string());
        auto key = ordered_json::parse(*text, nullptr, false);
        if (key.is_discarded() || !key.is_object())
            throw LogonTaskError("not a JSON object: " + file_.string());
        return key;
    }

    void save(const ordered_json& key) const {
        try {
            write_file_atomic(file_, to_json_text(key));
        } catch (const std::exception& e) {
            throw LogonTaskError(e.what());
        }
    }

    std::filesystem::path file_;
};

}  // namespace

std::filesystem::path logon_task_file() {
    return home_dir() / ".config" / "PeloraVPN" / "run-once.json";
}

std::unique_ptr<LogonTask> make_logon_task() {
    return std::make_unique<FileLogonTask>(logon_task_file());
}

}  // namespace client::platform
