/* For the footprint benchmark, which runs on an X server without a window
 * manager: asks every shown window whose title is TITLE to close, as a window
 * manager's close button does (WM_DELETE_WINDOW), or with --shown only tells
 * whether such a window is shown.
 *   halyx_bench_close_window [--shown] TITLE    exit status 1 when none matched */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static int matched;
static int only_look;

static void ask_to_close(Display* display, Window window) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
}

static void visit(Display* display, Window window, const char* title) {
    XTextProperty name;
    XWindowAttributes attributes;
    int same = 0;
    if (XGetWMName(display, window, &name) && name.value) {
        same = strcmp((const char*)name.value, title) == 0;
        XFree(name.value);
    }
    if (same && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        ++matched;
        if (!only_look) ask_to_close(display, window);
    }
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) visit(display, children[i], title);
        if (children) XFree(children);
    }
}

int main(int argc, char** argv) {
    only_look = argc == 3 && strcmp(argv[1], "--shown") == 0;
    if (argc != 2 + only_look) {
        fprintf(stderr, "usage: %s [--shown] TITLE\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    visit(display, DefaultRootWindow(display), argv[argc - 1]);
    XCloseDisplay(display);
    return matched > 0 ? 0 : 1;
}
