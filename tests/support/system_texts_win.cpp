/*
 * Takes both texts from the client's own lookup, using the Winsock codes rather than the errno
 * constants.
 */
#include <winsock2.h>

#include "client/platform/wide_text_win.h"
#include "support/system_texts.h"

namespace test_support {

std::string connection_refused_text() {
    return client::platform::system_error_text(WSAECONNREFUSED);
}
std::string address_in_use_text() { return client::platform::system_error_text(WSAEADDRINUSE); }

}  // namespace test_support
