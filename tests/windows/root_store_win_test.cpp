#include <gtest/gtest.h>

#include <string>

#include "client/platform/tls_roots.h"

namespace client::platform {
namespace {

// The length a DER value's header announces, header included; 0 when malformed.
std::size_t der_length(const std::string& der) {
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return 0;
    const auto first = static_cast<unsigned char>(der[1]);
    if (first < 0x80) return 2 + first;
    const std::size_t bytes = first & 0x7F;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) return 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        length = length << 8 | static_cast<unsigned char>(der[2 + i]);
    return 2 + bytes + length;
}

// wss trusts what this store holds (Wine fills it from the host's certificate bundle).
TEST(RootStoreWin, HoldsWholeCertificates) {
    const auto roots = system_root_certificates();
    ASSERT_FALSE(roots.empty());
    for (const auto& der : roots) EXPECT_EQ(der_length(der), der.size());
}

}  // namespace
}  // namespace client::platform
