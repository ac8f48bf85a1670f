// Where a window's page may go, which windows it may ask for, and which of
// its downloads may write a file. Main thread only.
//
// A local page's window holds every frame to its navigation hook. A remote
// page's window (the main window) holds the main frame to it and lets frames
// load as they would in a browser. What the page does without the user (its
// script, a redirect, one of its frames) may hand one refused address per
// page to the system's handler; each click or key of the user's hands on at
// most one of its own. A download goes ahead only where a click or key of
// the user's asked for it, one per input, in the main frame, for an address
// the window shows; anything else is cancelled before a byte is written.
#pragma once

#include "shell/gtk/window_entry.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace halyx_desktop::shell::gtk {

// Connects the rule to the window's newly made web view.
void connect_page_rule(GtkWindows::Entry& e);
// Before the web view goes: no download is put to the entry any more.
void disconnect_page_rule(GtkWindows::Entry& e);

// Every download of the web views' context passes its window's rule. Once,
// when the context is made.
void watch_downloads(WebKitWebContext* context);

// A main-frame load that ended with no page and no fault: another navigation
// took its place, or a policy (the window's rule, a download) turned it down.
bool load_stopped(const GError* error);

// The window loads a page of its own (its first, a reload, a link given to
// it): called once the load is asked for. A page it loads again by itself (a
// retry, after its web process ended) is none.
void note_own_load(GtkWindows::Entry& e);

// A main-frame load that got no response (no answer, a TLS failure, a scheme
// the web view cannot show, such as mailto:) meets the hook here: true when
// it refused the address, and the page stays as it was, with no error page.
bool refused_after_all(GtkWindows::Entry& e, const char* uri);

}  // namespace halyx_desktop::shell::gtk
