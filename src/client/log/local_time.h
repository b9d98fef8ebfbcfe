#pragma once

#include <ctime>

namespace client::log {

// The current local calendar time, and the same moment in UTC; safe from any thread.
std::tm local_now();
std::tm utc_now();

}  // namespace client::log
