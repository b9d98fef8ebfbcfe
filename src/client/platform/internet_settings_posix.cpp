/*
 * Keeps the proxy settings in one JSON file under the home folder. Each read or write takes a
 * process-wide lock and loads the whole file afresh, and a change stores the whole object back.
 * Nothing is cached between calls, so separate instances see each other's changes.
 */
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/json_text.h"
#include "client/platform/atomic_file.h"
#include "client/platform/internet_settings.h"
#include "client/platform/system.h"

// Stands in for the per-user Internet Settings registry key: a JSON object file with
// ProxyEnable as a number and the other values as texts; a value never set is absent.
namespace client::platform {
namespace {

using nlohmann::ordered_json;

// One mutex for all instances, as they may share a file: with one per object, two writers could
// both load the old content and the later store would drop the other's value.
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

class FileInternetSettings : public InternetSettings {
  public:
    explicit FileInternetSettings(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::uint32_t> read_dword(const std::string& name) override {
        std::lock_guard lock(file_mutex());
        auto key = load();
        auto it = key.find(name);
        // The parser marks only non-negative integers as unsigned, so -1, 1.5 or "1" reads as not
        // set.
        if (it == key.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint32_t>();
    }

    std::optional<std::string> read_string(const std::string& name) override {
        std::lock_guard lock(file_mutex());
        auto key = load();
        auto it = key.find(name);
        if (it == key.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    void write_dword(const std::string& name, std::uint32_t value) override {
        std::lock_guard lock(file_mutex());
        auto key = load();
        key[name] = value;
        store(key);
    }

    void write_string(const std::string& name, const std::string& value) override {
        std::lock_guard lock(file_mutex());
        auto key = load();
        key[name] = value;
        store(key);
    }

    void delete_value(const std::string& name) override {
        std::lock_guard lock(file_mutex());
        auto key = load();
        // The file is rewritten only if something was removed, so deleting from a missing file
        // does not create it.
        if (key.erase(name) > 0) store(key);
    }

    void notify() noexcept override {}  // nothing caches the file

  private:
    // Call with file_mutex() held, and keep it until any store() that follows.
    ordered_json load() const {
        std::ifstream in(file_, std::ios::binary);
        if (!in) {
            std::error_code ec;
            // A missing file is an empty set of values, which lets the first write create it. One
            // that exists but does not open must throw, or a write would replace its content with
            // a single value.
            if (!std::filesystem::exists(file_, ec)) return ordered_json::object();
            throw SettingsError("无法打开代理设置：" + file_.string());
        }
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions off, a parse error gives a discarded value. An empty file is such an
        // error too, not an empty set.
        auto key = ordered_json::parse(text.str(), nullptr, false);
        // A damaged file is reported, never silently overwritten.
        if (key.is_discarded() || !key.is_object())
            throw SettingsError("代理设置文件已损坏：" + file_.string());
        return key;
    }

    void store(const ordered_json& key) const {
        // Callers are promised SettingsError, so other exceptions are turned into it.
        try {
            write_file_atomic(file_, to_json_text(key));
        } catch (const std::exception& e) {
            throw SettingsError(e.what());
        }
    }

    std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<InternetSettings> make_internet_settings() {
    return std::make_unique<FileInternetSettings>(home_dir() / ".config" / "PeloraVPN" /
                                                  "internet-settings.json");
}

}  // namespace client::platform
