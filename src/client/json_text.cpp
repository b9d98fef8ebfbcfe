#include "client/json_text.h"

namespace client {
namespace {

void write_value(const nlohmann::ordered_json& v, std::string& out) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                // nlohmann escapes a lone string exactly as we need (ensure_ascii).
                out += nlohmann::ordered_json(key).dump(-1, ' ', true);
                out += ": ";
                write_value(item, out);
            }
            out += '}';
            break;
        }
        case nlohmann::ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write_value(item, out);
            }
            out += ']';
            break;
        }
        default:
            // Invalid UTF-8 in a text is replaced rather than thrown on: the text came from
            // outside.
            out += v.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    }
}

}  // namespace

std::string to_json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(value, out);
    return out;
}

}  // namespace client
