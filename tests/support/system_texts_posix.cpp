/*
 * Asks the standard library's system category for the text of each errno value.
 */
#include <cerrno>
#include <system_error>

#include "support/system_texts.h"

namespace test_support {

std::string connection_refused_text() { return std::system_category().message(ECONNREFUSED); }
std::string address_in_use_text() { return std::system_category().message(EADDRINUSE); }

}  // namespace test_support
