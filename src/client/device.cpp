#include "client/device.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>

#include "client/file_text.h"
#include "client/log/redact.h"
#include "client/paths.h"
#include "client/platform/atomic_file.h"

namespace client {
namespace {

std::string trimmed(const std::string& text) {
    constexpr const char* SPACE = " \t\r\n\v\f";
    const auto begin = text.find_first_not_of(SPACE);
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(SPACE) - begin + 1);
}

}  // namespace

std::filesystem::path device_file() { return data_dir() / "device_id"; }

std::string get_device_id() {
    // Two first calls at once must not store two different identities.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // A missing, unreadable or blank file leads to a new identity; any other content is used as it
    // stands, less the surrounding whitespace.
    if (const auto text = read_file_text(device_file())) {
        if (auto id = trimmed(*text); !id.empty()) return id;
    }
    const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    // Stored before it is returned, so a failed write throws instead of handing out an id that the
    // next start would not know.
    platform::write_file_atomic(device_file(), id);
    return id;
}

nlohmann::ordered_json get_device_payload() {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["device_id"] = get_device_id();
    log::remember_secret(log::SecretKind::device_id, payload["device_id"].get<std::string>());
    payload["device_type"] = "pc";
    payload["device_name"] = "电脑";
    return payload;
}

}  // namespace client
