/*
 * Writes JSON in one fixed text form and parses JSON from outside under limits. Writing walks the
 * value recursively and leaves only the scalars and keys to the library's dump. Parsing watches
 * the library's events through a callback that aborts as soon as a limit is passed, before the
 * rest of the text is read, and reports the outcome as a JsonFault.
 */
#include "client/json_text.h"

#include <vector>

namespace client {
namespace {

using nlohmann::ordered_json;

// nlohmann escapes a lone string exactly as we need (ensure_ascii); invalid UTF-8 came from
// outside and is replaced rather than thrown on.
std::string escaped(const ordered_json& scalar) {
    return scalar.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

// Recurses once per nesting level and sets the separators itself, so {"a":[1,2]} is written as
// {"a": [1, 2]}.
void write_value(const ordered_json& v, std::string& out) {
    switch (v.type()) {
        case ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                // Wrapping the key in a JSON value gives it the same escaping as a text.
                out += escaped(ordered_json(key));
                out += ": ";
                write_value(item, out);
            }
            out += '}';
            break;
        }
        case ordered_json::value_t::array: {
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
            out += escaped(v);
    }
}

// Thrown by the parse callback to leave the parser at once; parse_outside_json() catches it, so it
// does not reach callers.
struct Refused {
    JsonFault fault;
};

}  // namespace

std::string to_json_text(const ordered_json& value) {
    std::string out;
    write_value(value, out);
    return out;
}

template <class Json>
Json parse_outside_json(std::string_view text, JsonFault* fault) {
    using Event = typename Json::parse_event_t;
    // Keys seen so far in each open object, innermost last.
    std::vector<std::size_t> keys;
    // The outermost container has depth 0, so 64 nested levels pass and the 65th is refused.
    auto check = [&keys](int depth, Event event, Json&) {
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                // depth counts the containers around this one.
                if (depth >= MAX_JSON_DEPTH) throw Refused{JsonFault::too_deep};
                // Arrays get no counter because they have no keys, so the last entry belongs to
                // the innermost open object.
                if (event == Event::object_start) keys.push_back(0);
                break;
            case Event::object_end:
                keys.pop_back();
                break;
            case Event::key:
                // Counts keys as they are read, repeated ones included: the 256th passes and the
                // 257th stops the parse.
                if (++keys.back() > MAX_JSON_KEYS) throw Refused{JsonFault::too_many_keys};
                break;
            default:
                break;
        }
        return true;
    };
    JsonFault found = JsonFault::none;
    Json value;
    try {
        // With exceptions off, a syntax error yields a discarded value; a Refused thrown by the
        // callback still comes through to the handler below.
        value = Json::parse(text, check, /*allow_exceptions=*/false);
        if (value.is_discarded()) found = JsonFault::syntax;
    } catch (const Refused& refused) {
        found = refused.fault;
        // The assignment from parse() never took place, so the value is still null, which would
        // look like a valid answer.
        value = Json(Json::value_t::discarded);
    }
    if (fault) *fault = found;
    return value;
}

// The template's body is visible only in this source file, so these two instantiations are the
// ones other sources can link to.
template nlohmann::json parse_outside_json<nlohmann::json>(std::string_view, JsonFault*);
template ordered_json parse_outside_json<ordered_json>(std::string_view, JsonFault*);

std::string json_fault_text(JsonFault fault) {
    switch (fault) {
        case JsonFault::none:
            return "";
        case JsonFault::syntax:
            return "不是有效的 JSON";
        case JsonFault::too_deep:
            return "JSON 嵌套超过 " + std::to_string(MAX_JSON_DEPTH) + " 层";
        case JsonFault::too_many_keys:
            return "JSON 对象的键超过 " + std::to_string(MAX_JSON_KEYS) + " 个";
    }
    return "";
}

}  // namespace client
