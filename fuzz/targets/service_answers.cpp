// The service's answers to every operation, as the request layer decodes them, then what the
// screens read from them: the device-limit detail, the region names, the banner description.
#include <array>
#include <cstdint>

#include "client/api/ad_banner.h"
#include "client/api/api_error.h"
#include "client/api/device_limit.h"
#include "client/api/operations.h"
#include "client/api/regions.h"
#include "client/json_text.h"
#include "stubs/fuzz_input.h"

namespace {

using nlohmann::ordered_json;

// The first three are successes and the rest, from 400 up, are errors, so one byte can reach both
// the decoding of an answer and the error path.
constexpr std::array<long, 12> STATUSES{200, 201, 204, 400, 401, 403, 404, 409, 422, 500, 502, 599};

void read_answer(const ordered_json& answer) {
    (void)client::to_json_text(answer);
    // Called with the answer of whichever operation ran, not just the region list, so it meets
    // JSON of other shapes too.
    client::api::set_region_names(answer);
}

void run(std::uint8_t operation) {
    using namespace client::api;
    // Cases 0 to 9 are named, which leaves the remainder 10 for the default: byte 21 gives 21 % 11
    // = 10 and loads the banner picture.
    switch (operation % 11) {
        case 0:
            return read_answer(login("a@b.c", "pw"));
        case 1:
            return read_answer(register_account("u", "a@b.c", "pw", "", "s1"));
        case 2:
            return read_answer(get_me());
        case 3:
            return read_answer(get_regions());
        case 4:
            return read_answer(get_vpn_config("overseas"));
        case 5:
            (void)get_about();
            (void)get_disclaimer();
            return;
        case 6:
            (void)get_contact_us();
            return;
        case 7:
            return read_answer(report_usage(1, 2, 3));
        case 8:
            logout();
            return;
        case 9:
            read_answer(get_ad_banner());
            return;
        default: {
            // The banner description, with the picture download answered by the same bytes.
            AdBannerOptions options;
            // The decoder below accepts nothing, so an enabled banner goes on from the download to
            // each fallback file; the root set here keeps that search out of app_root().
            options.root = std::filesystem::temp_directory_path() / "pelora-fuzz-none";
            const auto result = load_ad_banner_image(
                [](std::string_view) { return std::optional<client::DecodedPicture>(); }, options);
            (void)result;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::use_scratch_data_dir();
    fuzz::Input in(data, size);
    const std::uint8_t status = in.byte();
    const std::uint8_t operation = in.byte();
    auto& answer = fuzz::answer();
    answer.status = STATUSES[status % STATUSES.size()];
    // Byte 0xFF also picks status 400 (255 % 12 = 3), but perform_http returns on too_large before
    // it copies a status.
    answer.too_large = status == 0xFF;
    answer.body = std::string(in.rest());
    // ApiError is the one failure the request layer may report; another exception escapes and ends
    // the run as a crash.
    try {
        run(operation);
    } catch (const client::api::ApiError& e) {
        (void)client::to_json_text(e.data());
        if (auto limit = client::api::parse_device_limit_error(e)) {
            (void)client::to_json_text(*limit);
        }
    }
    return 0;
}
