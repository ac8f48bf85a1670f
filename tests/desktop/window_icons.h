// The icons a window offers the desktop's task bars and window lists.
#pragma once

#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace halyx_desktop::testing {

// Width and height of each image of the window's _NET_WM_ICON property, in
// order; none when the property is unset. Main thread; the window realized.
std::vector<std::pair<long, long>> x11_icon_sizes(GtkWidget* window);

}  // namespace halyx_desktop::testing
