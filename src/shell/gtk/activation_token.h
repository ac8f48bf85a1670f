// The desktop's activation tokens: a launcher's, a tray host's or a
// notification server's proof that the user asked for the application, which
// lets the window that comes forward next really take the focus.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace halyx_desktop::shell {
struct Launch;
}

namespace halyx_desktop::shell::gtk {

// Main thread only. Keeps the token for the next present_window, for a few
// seconds at most. A null or empty token does nothing.
void use_activation_token(const char* token);

// Main thread only. Presents the window, with the kept token when there is
// one (which it uses up), else with present_time().
void present_window(GtkWindow* window);

// Whether the default display is a Wayland one. Main thread only.
bool wayland_display();

// The token of a later launch that a display of this kind understands: the
// xdg-activation token on Wayland, the startup id on X11.
std::string launch_activation_token(const Launch& launch, bool wayland);

}  // namespace halyx_desktop::shell::gtk
