#include <windows.h>

#include <vector>

#include "client/platform/logon_task.h"
#include "client/platform/system.h"
#include "client/platform/wide_text_win.h"

namespace client::platform {
namespace {

constexpr const wchar_t* RUN_ONCE = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

[[noreturn]] void fail(LSTATUS status) {
    throw LogonTaskError(system_error_text(static_cast<unsigned long>(status)));
}

class Key {
  public:
    explicit Key(REGSAM access) {
        // The key may be missing on a fresh profile; Windows reads it once it exists.
        const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_ONCE, 0, nullptr, 0, access,
                                               nullptr, &key_, nullptr);
        if (status != ERROR_SUCCESS) fail(status);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { RegCloseKey(key_); }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

class RunOnceTask : public LogonTask {
  public:
    std::optional<std::string> read() override {
        Key key(KEY_QUERY_VALUE);
        const std::wstring name = to_wide(LOGON_TASK_NAME);
        DWORD type = 0, size = 0;
        LSTATUS status = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
        if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (status != ERROR_SUCCESS) fail(status);
        if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
        status = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &size);
        if (status != ERROR_SUCCESS) fail(status);
        return to_utf8(std::wstring(data.data()));
    }

    void set(const std::string& command) override {
        Key key(KEY_SET_VALUE);
        const std::wstring name = to_wide(LOGON_TASK_NAME);
        const std::wstring data = to_wide(command);
        const LSTATUS status = RegSetValueExW(
            key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) fail(status);
    }

    void clear() override {
        Key key(KEY_SET_VALUE);
        const LSTATUS status = RegDeleteValueW(key.get(), to_wide(LOGON_TASK_NAME).c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail(status);
    }
};

}  // namespace

// Nothing stands in on Windows: the key itself is read (reg query in the checks).
std::filesystem::path logon_task_file() { return {}; }

std::unique_ptr<LogonTask> make_logon_task() { return std::make_unique<RunOnceTask>(); }

}  // namespace client::platform
