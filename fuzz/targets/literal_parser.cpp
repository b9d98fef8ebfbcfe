// A device-limit refusal whose detail arrives only in printed form, as the error text.
#include <cstdint>

#include "client/api/device_limit.h"
#include "client/api/literal_parser.h"
#include "client/json_text.h"
#include "stubs/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string text(in.rest());
    if (auto value = client::api::parse_literal(text)) (void)client::to_json_text(*value);
    const client::api::ApiError refusal(text, 409);
    if (auto limit = client::api::parse_device_limit_error(refusal)) {
        (void)client::to_json_text(*limit);
    }
    return 0;
}
