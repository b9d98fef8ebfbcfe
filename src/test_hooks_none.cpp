#include "test_hooks.h"

namespace client {

void start_test_hooks() {}

}  // namespace client
