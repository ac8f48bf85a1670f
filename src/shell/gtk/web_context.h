// The web context of every web view: the website data, cookies included, is
// kept on disk, so the sign-in survives a restart as in a browser.
#pragma once

#include <string>

#include "shell/shell.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace halyx_desktop::shell::gtk {

// Main thread. Made once, on the first call (the first web view, so nothing is
// written before set-up has made the data directory), with the local-page
// scheme and the development certificates, on the website data below. Its web
// processes run in WebKit's sandbox; where bubblewrap or xdg-dbus-proxy is
// missing, the runtime directory cannot be written, the display authority
// cannot be reached, or bubblewrap cannot make its namespaces (found out once,
// within seconds), or the Wayland display's socket lies outside the runtime
// directory, they run without it, and standard error says why.
WebKitWebContext* web_context(App& app);

// Main thread. The website data of that context, made once on the first call
// (the first use of the main window's cookie store, or the context): its data
// lives in "webkit" under the application data directory and under the user's
// cache directory joined with the identifier (not the program's name), each
// 0700, and the cookies in an SQLite file only the user can read. When no such
// directory can be made, the data stays in memory. The cookie store reads and
// writes it without a web context, which a start into the tray never makes
// until a window is first shown.
WebKitWebsiteDataManager* website_data(App& app);

// Why the directory cannot be the runtime directory (XDG_RUNTIME_DIR) of this
// process, or empty when it can: it must be an absolute path to a directory
// the user owns and can write. WebKit makes its sandbox's folders and sockets
// there, and bubblewrap binds paths below it into each web process.
std::string runtime_dir_fault(const std::string& dir);

// Before GTK starts and before anything asks GLib for the runtime directory
// (it keeps its first answer), while this process has one thread: replaces an
// XDG_RUNTIME_DIR that runtime_dir_fault refuses (a leftover of another user
// after su, say) with the user's cache directory, GLib's own choice where none
// is set, so that the web processes stay in the sandbox. Not where the cache
// directory is no better, nor where the Wayland display is a socket in the
// refused directory (GTK and the web processes reach it only there). A
// WAYLAND_DISPLAY that names its socket by an absolute path in the runtime
// directory is named relative to it, where WebKit's sandbox finds it (one
// elsewhere keeps the pages unconfined). Forgets an XAUTHORITY the user
// cannot reach or read either (no X client of the user's could read it), or
// that names no regular file (a pipe or a device would hold the X libraries);
// the X libraries then take the one in the home directory. Standard error says
// what was set aside, and why.
void forget_unusable_runtime_paths();

// After GTK found no display: what it tried, for the failure's message. The
// Wayland socket and the X display with its authority file, as far as
// GDK_BACKEND lets GTK try them, each with what is wrong with the file where
// that can be told ("Wayland: /run/user/1000/wayland-1 is not a socket; X11:
// DISPLAY is not set").
std::string display_tried();

// Before GTK starts, while this process has one thread: forgets an
// accessibility bus address (AT_SPI_BUS_ADDRESS) whose socket file is gone, a
// leftover of an earlier session. The sandbox's D-Bus proxy cannot reach it,
// and WebKit ends the program when its proxy fails; without it the bus is
// asked of the session bus, as on most desktops.
void forget_missing_accessibility_bus();

// Main thread, once every web view and the cookie store are gone: drops the
// web context and its website data, which ends their web and network processes.
void release_web_context();

}  // namespace halyx_desktop::shell::gtk
