// Kept apart from the rest of the backend: the X11 headers define macros
// (Status, None, ...) that clash with ordinary names.
#include "shell/gtk/present_time.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace halyx_desktop::shell::gtk {

guint32 present_time(GtkWidget* window) {
    guint32 t = gtk_get_current_event_time();
    if (t != GDK_CURRENT_TIME) return t;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#else
    (void)window;
#endif
    return GDK_CURRENT_TIME;
}

}  // namespace halyx_desktop::shell::gtk
