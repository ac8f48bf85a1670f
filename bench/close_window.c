/* For the footprint benchmark, which runs on an X server without a window
 * manager: asks every shown window whose title is TITLE to close, as a window
 * manager's close button does (WM_DELETE_WINDOW); with --shown only tells
 * whether such a window is shown; with --click X Y clicks the first button at
 * X, Y in it (negative: from its right or bottom edge), as a person would.
 *   halyx_bench_close_window [--shown | --click X Y] TITLE
 * Exit status 1 when no window matched. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int matched;
static int only_look;
static int click, click_x, click_y;

static void click_in(Display* display, Window window, const XWindowAttributes* attributes) {
    int x = click_x < 0 ? attributes->width + click_x : click_x;
    int y = click_y < 0 ? attributes->height + click_y : click_y;
    Window child;
    int root_x, root_y;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, 20);
    XTestFakeButtonEvent(display, 1, False, 40);
    XSync(display, False);
}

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
        if (click && !matched) click_in(display, window, &attributes);
        else if (!only_look && !click) ask_to_close(display, window);
        ++matched;
    }
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) visit(display, children[i], title);
        if (children) XFree(children);
    }
}

/* A window may go while the tree is walked (a menu, a tooltip): skip it. */
static int ignore_gone_window(Display* display, XErrorEvent* error) {
    (void)display;
    if (error->error_code == BadWindow || error->error_code == BadMatch) return 0;
    fprintf(stderr, "X error %d (request %d)\n", error->error_code, error->request_code);
    exit(2);
}

int main(int argc, char** argv) {
    only_look = argc == 3 && strcmp(argv[1], "--shown") == 0;
    click = argc == 5 && strcmp(argv[1], "--click") == 0;
    if (click) {
        click_x = atoi(argv[2]);
        click_y = atoi(argv[3]);
    }
    if (argc != 2 + only_look + 3 * click) {
        fprintf(stderr, "usage: %s [--shown | --click X Y] TITLE\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_gone_window);
    visit(display, DefaultRootWindow(display), argv[argc - 1]);
    XCloseDisplay(display);
    return matched > 0 ? 0 : 1;
}
