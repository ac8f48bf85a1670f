#include "shell/gtk/page_recovery.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "shell/gtk/page_rule.h"

namespace halyx_desktop::shell::gtk {

namespace {

using Entry = GtkWindows::Entry;
using Clock = std::chrono::steady_clock;

// A page that ran this long since it was last loaded again counts its next
// end as the first.
constexpr std::chrono::seconds kSettled{60};

bool shown(const Entry& e) { return gtk_widget_get_visible(e.window); }

gboolean retry_when_due(gpointer data) {
    auto* e = static_cast<Entry*>(data);
    e->retry_source = 0;
    if (shown(*e)) retry_failed_load(*e);
    return G_SOURCE_REMOVE;
}

// WebKit's error page has no way to try again: a shown window whose page
// got no answer loads it again by itself, sooner after the first failures
// than after many. A hidden one waits until it is shown.
void schedule_retry(Entry& e) {
    if (e.retry_source || e.failed_address.empty() || e.unloaded || !shown(e)) return;
    const auto delay = failed_load_retry_delay(e.failed_loads);
    e.retry_source = g_timeout_add_seconds(static_cast<guint>(delay.count()), retry_when_due, &e);
}

// A page the server sent, an HTTP error among them, commits; a load that
// never got one fails, and the web view then loads its own error page in its
// place (a load of its own, under the same address). Stopping a load, or a
// navigation turned down, is no failure of the server's.
void note_failed_load(Entry& e, const char* uri) {
    if (!uri) return;
    if (!e.error_page_next) ++e.failed_loads;  // a TLS failure is reported twice
    e.failed_address = uri;
    e.error_page_next = true;
    schedule_retry(e);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    if (load_stopped(error)) return FALSE;
    if (refused_after_all(*entry, uri)) return TRUE;
    if (!error || error->domain != WEBKIT_POLICY_ERROR) note_failed_load(*entry, uri);
    return FALSE;  // the web view shows its error page
}

// Connected after every other handler: a certificate one of them accepts
// (a development build's own CA) loads the page again, and is no failure.
gboolean on_load_failed_tls(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    if (refused_after_all(*entry, uri)) return TRUE;
    note_failed_load(*entry, uri);
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    const bool error_page = e->error_page_next && uri && e->failed_address == uri;
    e->error_page_next = false;
    if (error_page) return;
    e->shown_address = uri ? uri : "";
    e->failed_address.clear();
    e->failed_loads = 0;
    stop_retry(*e);
}

void stop_recovery_timer(Entry& e) {
    if (!e.recovery_source) return;
    g_source_remove(e.recovery_source);
    e.recovery_source = 0;
}

// A page loaded again by itself: the same page as far as its rule goes,
// with what it had left to hand on.
void load_page_again(Entry& e, const char* address) {
    e.process_ended = false;
    webkit_web_view_load_uri(e.view, address);
}

// Loads again the page whose web process ended: the failed one when its
// last load failed, else the one it showed, as the main frame last
// committed it (WebKit's own reload of a view whose process ended loads the
// window's first page instead), where the window's rule still shows it.
// Else (it ended before its first page came, or the page's script put it
// somewhere the rule would not load) the window's own page.
void reload_ended_page(Entry& e) {
    stop_recovery_timer(e);
    e.recovered_at = Clock::now();
    if (retry_failed_load(e)) return;
    const bool shows = !e.shown_address.empty() && (!e.on_navigation || e.on_navigation(e.shown_address, false));
    load_page_again(e, shows ? e.shown_address.c_str() : e.address.c_str());
}

gboolean recover_when_due(gpointer data) {
    auto* e = static_cast<Entry*>(data);
    e->recovery_source = 0;
    if (shown(*e) && e->process_ended) reload_ended_page(*e);
    return G_SOURCE_REMOVE;
}

const char* why_it_ended(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "went over its memory limit";
        default: return "crashed";
    }
}

// The web process under the page ended (a crash in the engine, the kernel's
// out-of-memory killer, WebKit's memory limit): the view keeps its last
// picture or goes blank and loads nothing by itself. An end the window asked
// for (an unload, a local pages' process nobody uses) is none of this, nor is
// one under a page already dropped. A page whose drop is still waiting may be
// shown again before it comes due, and then keeps what it has: this page.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || (e->unloaded && !e->drop_source)) return;
    std::optional<std::chrono::seconds> since;
    if (e->recovered_at)
        since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *e->recovered_at);
    e->process_ends = process_ends_in_a_row(e->process_ends, since);
    e->process_ended = true;
    const auto delay = failed_load_retry_delay(e->process_ends);
    const std::string when =
        shown(*e) ? "in " + std::to_string(delay.count()) + " seconds" : "when the window is shown";
    std::fprintf(stderr, "The page of the window \"%s\" %s; it loads again %s\n", e->label.c_str(),
                 why_it_ended(reason), when.c_str());
    stop_recovery_timer(*e);
    if (shown(*e)) e->recovery_source = g_timeout_add_seconds(static_cast<guint>(delay.count()), recover_when_due, e);
}

// However the window comes back (the tray, a second start, a notification's
// click), its page comes back too; hidden, it waits.
void on_window_shown(GtkWidget*, gpointer data) { recover_page(*static_cast<Entry*>(data)); }
void on_window_hidden(GtkWidget*, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    stop_retry(*e);
    stop_recovery_timer(*e);
}

// The network is back (a cable, a Wi-Fi, a VPN): no need to wait for the timer.
void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    if (available && shown(*e)) retry_failed_load(*e);
}

}  // namespace

void connect_page_recovery(Entry& e) {
    g_signal_connect(e.view, "load-failed", G_CALLBACK(on_load_failed), &e);
    g_signal_connect_after(e.view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls), &e);
    g_signal_connect(e.view, "load-changed", G_CALLBACK(on_load_changed), &e);
    g_signal_connect(e.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &e);
    g_signal_connect(e.window, "show", G_CALLBACK(on_window_shown), &e);
    g_signal_connect(e.window, "hide", G_CALLBACK(on_window_hidden), &e);
    g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), &e);
}

// What a made web view connects beyond the view itself: none of it may
// reach the entry once it is gone.
void disconnect_page_recovery(Entry& e) {
    stop_retry(e);
    stop_recovery_timer(e);
    if (!e.view) return;
    g_signal_handlers_disconnect_by_data(g_network_monitor_get_default(), &e);
    g_signal_handlers_disconnect_by_func(e.window, reinterpret_cast<gpointer>(on_window_shown), &e);
    g_signal_handlers_disconnect_by_func(e.window, reinterpret_cast<gpointer>(on_window_hidden), &e);
}

void stop_retry(Entry& e) {
    if (!e.retry_source) return;
    g_source_remove(e.retry_source);
    e.retry_source = 0;
}

bool retry_failed_load(Entry& e) {
    stop_retry(e);
    if (!e.view || e.failed_address.empty() || e.unloaded) return false;
    const std::string address = std::move(e.failed_address);
    e.failed_address.clear();
    e.error_page_next = false;
    load_page_again(e, address.c_str());
    return true;
}

void load_page_afresh(Entry& e, const char* address) {
    e.process_ended = false;
    if (address)
        webkit_web_view_load_uri(e.view, address);
    else
        webkit_web_view_reload(e.view);
    note_own_load(e);
}

bool recover_page(Entry& e) {
    if (!e.view || e.unloaded) return false;
    if (!e.process_ended) return retry_failed_load(e);
    reload_ended_page(e);
    return true;
}

std::chrono::seconds failed_load_retry_delay(unsigned failures) {
    constexpr std::chrono::seconds first{2}, longest{60};
    if (failures <= 1) return first;
    return std::min(first * (1 << std::min(failures - 1, 5u)), longest);
}

unsigned process_ends_in_a_row(unsigned before, std::optional<std::chrono::seconds> since_reload) {
    if (!since_reload || *since_reload >= kSettled) return 1;
    return before + 1;
}

}  // namespace halyx_desktop::shell::gtk
