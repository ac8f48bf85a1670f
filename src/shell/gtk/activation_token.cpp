#include "shell/gtk/activation_token.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "shell/gtk/present_time.h"
#include "shell/single_instance.h"

namespace halyx_desktop::shell::gtk {

namespace {

// A token is for the request that came with it: one that no window used in
// this time (a tray menu item that showed nothing) must not let an unrelated
// window take the focus later.
constexpr gint64 kTokenLifetime = 10 * G_USEC_PER_SEC;

struct KeptToken {
    std::string token;
    gint64 since = 0;
};

KeptToken kept;  // main thread only

}  // namespace

void use_activation_token(const char* token) {
    if (!token || !*token) return;
    kept = {token, g_get_monotonic_time()};
}

void present_window(GtkWindow* window) {
    std::string token;
    if (!kept.token.empty() && g_get_monotonic_time() - kept.since <= kTokenLifetime) token = kept.token;
    kept = {};
    // X11: the startup id's user time, _NET_STARTUP_ID and the end of the
    // launcher's startup notification. Wayland: GTK activates the surface
    // with the token (xdg-activation), the one request a compositor grants
    // outside an input event.
    if (!token.empty()) gtk_window_set_startup_id(window, token.c_str());
    gtk_window_present_with_time(window, present_time(GTK_WIDGET(window)));
}

bool wayland_display() {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
    return false;
#endif
}

std::string launch_activation_token(const Launch& launch, bool wayland) {
    // A launcher on Wayland may set only the X11 variable, which carries the
    // compositor's token then.
    if (wayland)
        return !launch.xdg_activation_token.empty() ? launch.xdg_activation_token : launch.desktop_startup_id;
    return launch.desktop_startup_id;
}

}  // namespace halyx_desktop::shell::gtk
