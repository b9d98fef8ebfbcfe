#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// What the stand-in transports answer with: every HTTP exchange gets this status and body.
struct ScriptedAnswer {
    long status = 200;
    std::string body;
    bool too_large = false;  // as the transport reports a body over its limit
};
ScriptedAnswer& answer();

// Reads a fuzz input from the front: one byte, or the rest.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size)
        : data_(reinterpret_cast<const char*>(data), size) {}
    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(data_.front());
        data_.remove_prefix(1);
        return b;
    }
    std::string_view rest() {
        std::string_view all = data_;
        data_ = {};
        return all;
    }
    std::string_view left() const { return data_; }

  private:
    std::string_view data_;
};

// A private data folder, so device identity and session files never touch the user's.
void use_scratch_data_dir();

}  // namespace fuzz
