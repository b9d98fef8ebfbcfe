#pragma once

namespace client {

// Nothing in the product; a test build of the program links its own (a forced crash on cue).
void start_test_hooks();

}  // namespace client
