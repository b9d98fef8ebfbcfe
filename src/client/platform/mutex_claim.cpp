#include "client/platform/single_instance.h"

namespace client::platform {
namespace {

// Win32 error codes, spelled out so that the rule is the same, and tested, everywhere.
constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_ALREADY_EXISTS_CODE = 183;

}  // namespace

MutexClaim read_mutex_claim(bool handle_made, std::uint32_t last_error) noexcept {
    if (handle_made)
        return last_error == ERROR_ALREADY_EXISTS_CODE ? MutexClaim::another_copy
                                                       : MutexClaim::ours;
    return last_error == ERROR_ACCESS_DENIED_CODE ? MutexClaim::another_copy : MutexClaim::failed;
}

}  // namespace client::platform
