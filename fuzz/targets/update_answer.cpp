// The release check's answer, up to the question and the address it would open.
#include <cstdint>
#include <stdexcept>

#include "client/update/update_check.h"
#include "stubs/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool yes = in.byte() & 1;
    auto& answer = fuzz::answer();
    answer.status = 200;
    answer.body = std::string(in.rest());
    client::UpdatePrompt prompt;
    prompt.ask = [yes](const std::string&, const std::string&) { return yes; };
    prompt.open_url = [](const std::string& url) {
        if (!client::is_web_url(url)) __builtin_trap();  // only web addresses may be opened
    };
    try {
        (void)client::check_for_update(prompt);
    } catch (const std::runtime_error&) {
        // The caller ignores a refused answer.
    }
    return 0;
}
