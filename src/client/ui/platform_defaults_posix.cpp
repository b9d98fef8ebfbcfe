#include "client/ui/platform_defaults.h"

namespace client::ui {

// fontconfig chooses the faces here; nothing to set.
void prepare_platform_defaults() {}

}  // namespace client::ui
