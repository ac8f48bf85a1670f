// What the X11 desktop knows of a window: the icons it offers the task bars
// and window lists, its least size, the window manager that frames it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace halyx_desktop::testing {

// Width and height of each image of the window's _NET_WM_ICON property, in
// order; none when the property is unset. Main thread; the window realized.
std::vector<std::pair<long, long>> x11_icon_sizes(GtkWidget* window);

// The least size the window asks of the window manager (the minimum size of
// its WM_NORMAL_HINTS); none without one. Main thread; the window realized.
std::optional<std::pair<int, int>> x11_min_size(GtkWidget* window);

// The name of the window manager of the default display, "unknown" without
// one.
std::string window_manager_name();

}  // namespace halyx_desktop::testing
