#pragma once

// The session store as the widgets see it (the header, the pop-up menu).
namespace client::ui {

bool session_logged_in();
void session_clear();

}  // namespace client::ui
