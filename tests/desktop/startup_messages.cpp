// Kept apart from the other tests: the X11 headers define macros (Status,
// None, ...) that clash with ordinary names.
#include "startup_messages.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace halyx_desktop::testing {

namespace {

// Every window's events pass here, the messages' sender window included,
// which GDK does not know.
GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != ClientMessage || event->xclient.format != 8) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_display_get_default();
    const Atom begin = gdk_x11_get_xatom_by_name_for_display(display, "_NET_STARTUP_INFO_BEGIN");
    const Atom more = gdk_x11_get_xatom_by_name_for_display(display, "_NET_STARTUP_INFO");
    if (event->xclient.message_type != begin && event->xclient.message_type != more) return GDK_FILTER_CONTINUE;
    static_cast<StartupMessages*>(data)->take(event->xclient.data.b, event->xclient.message_type == begin);
    return GDK_FILTER_REMOVE;
}

}  // namespace

StartupMessages::StartupMessages() {
    // The messages go to the root window for whoever listens for its
    // property changes.
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(nullptr, on_event, this);
}

StartupMessages::~StartupMessages() { gdk_window_remove_filter(nullptr, on_event, this); }

void StartupMessages::take(const char* piece, bool first) {
    if (first) partial_.clear();
    for (int i = 0; i < 20; ++i) {
        if (piece[i] == '\0') {
            messages_.push_back(partial_);
            partial_.clear();
            return;
        }
        partial_ += piece[i];
    }
}

bool StartupMessages::removed(const std::string& id) const {
    // "remove: ID=<id>", the value perhaps quoted, perhaps with further
    // KEY=value pairs.
    for (const std::string& head : {"remove: ID=" + id, "remove: ID=\"" + id + "\""})
        for (const auto& m : messages_)
            if (m.rfind(head, 0) == 0 && (m.size() == head.size() || m[head.size()] == ' ')) return true;
    return false;
}

}  // namespace halyx_desktop::testing
