// What the backend keeps of each window, for the windows themselves, their
// page rule (page_rule.h) and the recovery of their page (page_recovery.h).
// Main thread only.
#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "shell/gtk/gtk_windows.h"

namespace halyx_desktop::shell::gtk {

struct GtkWindows::Entry {
    GtkWindows* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    WebKitWebView* view = nullptr;  // made when the window is first shown
    NavigationHook on_navigation;
    NewWindowHook on_new_window;
    WindowEventHandler on_event;
    bool zoom_hotkeys = true;
    double scroll_delta = 0;  // smooth scrolling, until a whole step
    std::shared_ptr<PageBridge> bridge;  // local pages only
    std::string address;                 // what the window shows, loaded again after an unload
    bool local_page = false;
    int process = 0;         // local pages: views with the same number share a web process
    bool unloaded = false;   // the page is dropped until the next show or reload
    guint drop_source = 0;   // the idle callback that drops it
    // What the web view gets when it is made: its sizes and background, and
    // what was asked of it before it existed.
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool min_size_hinted = false;      // the window's geometry hint holds the least size
    bool shown_by_compositor = false;  // Wayland: the hint waits for it, after each hide too (X11: from the start)
    std::optional<Rgba> background;
    std::optional<double> zoom;
    std::optional<std::string> pending_url;  // navigated to before the view existed

    // The page rule of a remote page's window (page_rule.cpp).
    // What one click, touch or key of the user's on the web view may still do,
    // however many navigations and windows its handlers ask for: hand one
    // refused address to the system's handler, and save one file.
    struct UserInput {
        bool hand_on = true;
        bool download = true;
    };
    // The user's latest click, touch or key on the web view; none before the
    // first.
    std::shared_ptr<UserInput> last_input;
    // The keys held down on the web view (hardware key codes): a press of
    // one of them before its release is the key's auto-repeat, not the user's.
    std::set<guint16> keys_down;
    // When each key was last released (the server's time of the event).
    std::map<guint16, guint32> keys_released_at;
    // An address a navigation of the user's (or its redirect) went to,
    // without its fragment, and the input that started it.
    struct AskedFor {
        std::string address;
        std::shared_ptr<UserInput> input;
    };
    // Since the main frame last committed a page, oldest first.
    std::deque<AskedFor> asked_by_user;
    // Addresses the page's own doing (its script, a redirect, a frame) may
    // still hand to the system's handler on this page.
    unsigned hand_ons_left = 1;
    // The page now loading came from the window itself (its first page, a
    // reload, a link given to it) or from the user: only such a page gives
    // its script a hand-on of its own. A page loaded again by itself (a
    // retry, after its web process ended) keeps what was left.
    bool loaded_by_program = false;
    bool loaded_by_user = false;
    // Where the window's own load goes: the address it asked for, as the web
    // view writes it, then each redirect's. Only a page committed there is
    // the window's; stopped there (another navigation took its place), the
    // load gives its hand-on to no page.
    std::string own_load_at;

    // Recovery (page_recovery.cpp).
    // The last page of the main frame's (no error page), loaded again after
    // the web process ended.
    std::string shown_address;
    // The last load never reached a page of the server's (no answer, or a
    // TLS failure): the address to load again. Empty otherwise.
    std::string failed_address;
    bool error_page_next = false;  // the web view's error page for it comes next
    unsigned failed_loads = 0;     // in a row, since the last page of the server's
    guint retry_source = 0;        // the timer that loads failed_address again
    // The web process ended under the page (a crash, the memory limit): the
    // page is loaded again.
    bool process_ended = false;
    unsigned process_ends = 0;  // in a row: without a minute's run between them
    std::optional<std::chrono::steady_clock::time_point> recovered_at;
    guint recovery_source = 0;  // the timer that loads it again
};

}  // namespace halyx_desktop::shell::gtk
