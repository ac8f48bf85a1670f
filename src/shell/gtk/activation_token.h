// Hands a desktop activation token to the display, so the next window that
// is presented is really raised and focused.
#pragma once

namespace halyx_desktop::shell::gtk {

// Main thread only. A null or empty token does nothing.
void use_activation_token(const char* token);

}  // namespace halyx_desktop::shell::gtk
