// Kept apart from the other tests: the X11 headers define macros (Status,
// None, ...) that clash with ordinary names.
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace halyx_desktop::testing {

// Reads all of _NET_WM_ICON (offset 0, length 0x7fffffff units) as 32-bit CARDINALs and lists each
// image's width and height.
std::vector<std::pair<long, long>> x11_icon_sizes(GtkWidget* window) {
    std::vector<std::pair<long, long>> sizes;
    GdkWindow* gdk = gtk_widget_get_window(window);
    // Returns nothing when the window is not realized or GDK is not using X11.
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return sizes;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_ICON", False),
                                          0, 0x7fffffff, False, XA_CARDINAL, &type, &format, &count, &after, &data);
    if (status == Success && type == XA_CARDINAL && format == 32) {
        // Each image: width, height, then width x height pixels. Xlib hands
        // 32-bit values over as longs.
        const auto* values = reinterpret_cast<const long*>(data);
        // Each step skips two size values plus width x height pixels. For a 4x4 and a 2x2 image,
        // count is 24: i goes 0, then 18, then 24, where the loop stops.
        for (unsigned long i = 0; i + 2 <= count;) {
            const long width = values[i], height = values[i + 1];
            sizes.emplace_back(width, height);
            i += 2 + static_cast<unsigned long>(width * height);
        }
    }
    // The property data is freed whenever it was returned, even if its type or format does not
    // match.
    if (data) XFree(data);
    return sizes;
}

std::optional<std::pair<int, int>> x11_min_size(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    XSizeHints hints{};
    long supplied = 0;
    // A window whose hints lack PMinSize counts as having no minimum size.
    if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied) ||
        !(hints.flags & PMinSize))
        return std::nullopt;
    return std::make_pair(hints.min_width, hints.min_height);
}

std::string window_manager_name() {
    GdkScreen* screen = gdk_screen_get_default();
    // Returns "unknown" without a default screen or when it is not an X11 screen.
    return screen && GDK_IS_X11_SCREEN(screen) ? gdk_x11_screen_get_window_manager_name(screen) : "unknown";
}

}  // namespace halyx_desktop::testing
