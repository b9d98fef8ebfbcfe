#include "client/ui/session_link.h"

namespace client::ui {

// Wired to the session store once it is on main.
bool session_logged_in() { return false; }
void session_clear() {}

}  // namespace client::ui
