// The web context of every web view: the website data, cookies included, is
// kept on disk, so the sign-in survives a restart as in a browser.
#pragma once

#include "shell/shell.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace halyx_desktop::shell::gtk {

// Main thread. Made once per process, on the first call (the first web view
// or the first use of the main window's cookie store, so nothing is written
// before set-up has made the data directory), with the
// local-page scheme and the development certificates: its data lives in
// "webkit" under the application data directory and under the user's cache
// directory joined with the identifier (not the program's name), each 0700,
// and the cookies in an SQLite file only the user can read. When no such
// directory can be made, the data stays in memory.
WebKitWebContext* web_context(App& app);

}  // namespace halyx_desktop::shell::gtk
