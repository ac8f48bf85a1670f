// A window's page comes back by itself: after a load that got no answer from
// the server, and after its web process ended (a crash, the memory limit).
// A shown window loads it again after a wait that grows while it keeps
// failing; a hidden one waits until it is shown. Main thread only.
#pragma once

#include <chrono>
#include <optional>

#include "shell/gtk/window_entry.h"

namespace halyx_desktop::shell::gtk {

// Connects recovery to the window's newly made web view.
void connect_page_recovery(GtkWindows::Entry& e);
// Before the entry goes: nothing of it, no timer among them, reaches the
// entry any more.
void disconnect_page_recovery(GtkWindows::Entry& e);

// The window's own page goes (an unload) or another comes in its place (a
// navigation of the window's own): no failed page is loaded again.
void stop_retry(GtkWindows::Entry& e);

// The window loads a page of its own (its first, a reload, a link given to
// it): the address, or with none the page it shows, comes afresh, and
// whatever ended under the page before is over.
void load_page_afresh(GtkWindows::Entry& e, const char* address);

// Loads again a page whose last load failed; false when there was none. A
// page loaded again, here or after its web process ended, is the same page
// to the page rule: it wins no new hand-on.
bool retry_failed_load(GtkWindows::Entry& e);
// The window is shown: loads again a page whose web process ended, or
// whose last load failed; false when there was none.
bool recover_page(GtkWindows::Entry& e);

// How long a shown window whose page got no answer from the server waits
// before it loads the page again, after that many failed loads in a row:
// 2 seconds after the first, twice as long after each further one, at most
// a minute. A page whose web process ended waits as long, counting the ends
// in a row.
std::chrono::seconds failed_load_retry_delay(unsigned failures);

// The count of web process ends in a row once one more ended: a page that
// ran for a minute since it was last loaded again starts the count afresh.
unsigned process_ends_in_a_row(unsigned before, std::optional<std::chrono::seconds> since_reload);

}  // namespace halyx_desktop::shell::gtk
