#pragma once

#include <ctime>

namespace client::log {

// The current local calendar time; safe from any thread.
std::tm local_now();

}  // namespace client::log
