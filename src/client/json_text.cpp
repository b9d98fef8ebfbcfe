#include "client/json_text.h"

#include <memory>
#include <type_traits>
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

namespace {

// The vector underneath an ordered object: ordered_map hides its operator[] and searches on
// every emplace.
ordered_json::object_t::Container& items_of(ordered_json::object_t* object) {
    return static_cast<ordered_json::object_t::Container&>(*object);
}

}  // namespace

OrderedKeys::OrderedKeys(ordered_json& object)
    : items_(&object.get_ref<ordered_json::object_t&>()) {
    const auto& items = items_of(items_);
    for (std::size_t i = 0; i < items.size(); ++i) index_.emplace(items[i].first, i);
}

ordered_json& OrderedKeys::slot(std::string key) {
    auto& items = items_of(items_);
    const auto [it, added] = index_.try_emplace(key, items.size());
    if (added) items.emplace_back(std::move(key), nullptr);
    return items[it->second].second;
}

namespace {

// Builds the value as nlohmann's own DOM parser would, with the depth checked on the way in and
// the keys of ordered objects indexed.
template <class Json>
class OutsideBuilder {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    explicit OutsideBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        Frame& frame = frames_.back();
        if constexpr (std::is_same_v<Json, ordered_json>) {
            slot_ = &frame.keys->slot(std::move(k));
        } else {
            slot_ = &(*frame.value)[k];
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    struct Frame {
        Json* value;
        std::unique_ptr<OrderedKeys> keys;  // ordered objects only
    };

    // Where the next value goes: the root, the end of the open array, or the slot of the key
    // just read.
    Json* place(Json&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json* open_value = frames_.back().value;
        if (open_value->is_array()) {
            open_value->push_back(std::move(v));
            return &open_value->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(typename Json::value_t type) {
        // The containers around this one.
        if (frames_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH))
            throw Refused{JsonFault::too_deep};
        Json* value = place(Json(type));
        Frame frame{value, nullptr};
        if constexpr (std::is_same_v<Json, ordered_json>) {
            if (type == Json::value_t::object) frame.keys = std::make_unique<OrderedKeys>(*value);
        }
        frames_.push_back(std::move(frame));
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> frames_;
    Json* slot_ = nullptr;
};

}  // namespace

template <class Json>
Json parse_outside_json(std::string_view text, JsonFault* fault) {
    JsonFault found = JsonFault::none;
    Json value;
    try {
        OutsideBuilder<Json> builder(value);
        if (!Json::sax_parse(text.data(), text.data() + text.size(), &builder)) {
            found = JsonFault::syntax;
            value = Json(Json::value_t::discarded);
        }
    } catch (const Refused& refused) {
        found = refused.fault;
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
    }
    return "";
}

}  // namespace client
