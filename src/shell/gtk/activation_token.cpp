// Kept apart from the rest of the backend: the X11 headers define macros
// (Status, None, ...) that clash with ordinary names.
#include "shell/gtk/activation_token.h"

#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace halyx_desktop::shell::gtk {

void use_activation_token(const char* token) {
    if (!token || !*token) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    // Wayland compositors only let a surface take focus with an xdg-activation
    // token; X11 window managers read the user time of a startup id.
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, token);
        return;
    }
#endif
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, token);
#endif
}

}  // namespace halyx_desktop::shell::gtk
