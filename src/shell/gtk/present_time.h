// The timestamp to present a window with.
#pragma once

#include <gtk/gtk.h>

namespace halyx_desktop::shell::gtk {

// The time of the event being handled, or else the X server's current time,
// so that a window manager with focus-stealing prevention really raises and
// focuses the window instead of only marking it as urgent.
guint32 present_time(GtkWidget* window);

}  // namespace halyx_desktop::shell::gtk
