#include "shell/gtk/page_rule.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/gtk/downloads.h"

namespace halyx_desktop::shell::gtk {

namespace {

using Entry = GtkWindows::Entry;
using Input = std::shared_ptr<Entry::UserInput>;

// The window a web view belongs to, kept on the view for its downloads.
constexpr const char* kEntryKey = "halyx-window-entry";
// How many addresses the user's navigations went to are kept at once.
constexpr std::size_t kAskedKept = 8;

// A remote page's window applies its navigation hook to where the window
// itself goes; its frames load as they would in a browser, under the page's
// own rules. WebKit names no frame when it asks about a navigation, so the
// hook meets the main frame where WebKit does tell: at the response to its
// page, or at the failure of a load that got none. A link the user clicked
// goes the same way, so that a link inside a frame moves that frame. The
// local pages are held to their hook in every frame.
bool hooks_main_frame_only(const Entry& e) { return !e.local_page && e.on_navigation; }

// WebKit gives a navigation's address with its fragment and a download's
// without; neither is the server's business.
std::string_view without_fragment(std::string_view address) { return address.substr(0, address.find('#')); }

// Each click, touch and key of the user's on the web view is an input of its
// own, made before the page hears of it; whatever its handlers ask for
// shares it. (A double click's second press comes once more as a
// GDK_2BUTTON_PRESS, which is no input of its own.) A key held down is one
// press however often it repeats: GTK marks no repeat, but a repeat is a
// press of a key already down, with no release between. WebKit hands a key
// the page left alone back to GTK once the page is done with it, so the same
// press comes here again, maybe after its release: a press no later than the
// key's last release is that copy.
gboolean on_user_input(GtkWidget*, GdkEvent* event, gpointer data) {
    auto& e = *static_cast<Entry*>(data);
    bool input = event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN;
    if (event->type == GDK_KEY_PRESS && !event->key.is_modifier) {
        const guint16 key = event->key.hardware_keycode;
        const auto released = e.keys_released_at.find(key);
        // Server times in milliseconds, which wrap after 49 days.
        const bool stale = released != e.keys_released_at.end() &&
                           static_cast<gint32>(event->key.time - released->second) <= 0;
        input = !stale && e.keys_down.insert(key).second;
    }
    if (input) e.last_input = std::make_shared<Entry::UserInput>();
    return FALSE;  // the page gets it as ever
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto& e = *static_cast<Entry*>(data);
    e.keys_down.erase(event->hardware_keycode);
    e.keys_released_at[event->hardware_keycode] = event->time;
    return FALSE;
}

// A key released after the view lost the focus tells the view nothing: its
// next press is the user's again.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Entry*>(data)->keys_down.clear();
    return FALSE;
}

// The user's input a navigation or window request comes from, or none.
// WebKit marks as the user's gesture whatever a click's or key's handler
// starts, and timers it sets within a second; but also what the program
// evaluates in the page, which is nobody's before the user's first input.
Input input_of(const Entry& e, WebKitNavigationAction* action) {
    if (!action || !webkit_navigation_action_is_user_gesture(action)) return nullptr;
    return e.last_input;
}

auto find_asked(Entry& e, std::string_view address) {
    return std::find_if(e.asked_by_user.begin(), e.asked_by_user.end(),
                        [&](const Entry::AskedFor& asked) { return asked.address == without_fragment(address); });
}

// What the user asked of an address belongs to the navigation that asked
// (its redirects come back with the same gesture), and to no other.
void forget_asked(Entry& e, std::string_view address) {
    if (auto it = find_asked(e, address); it != e.asked_by_user.end()) e.asked_by_user.erase(it);
}

void note_asked_by_user(Entry& e, std::string_view address, Input input) {
    forget_asked(e, address);
    if (e.asked_by_user.size() == kAskedKept) e.asked_by_user.pop_front();
    e.asked_by_user.push_back({std::string(without_fragment(address)), std::move(input)});
}

Input asked_by_user(Entry& e, std::string_view address) {
    auto it = find_asked(e, address);
    return it == e.asked_by_user.end() ? nullptr : it->input;
}

Input take_asked_by_user(Entry& e, std::string_view address) {
    auto it = find_asked(e, address);
    if (it == e.asked_by_user.end()) return nullptr;
    Input input = std::move(it->input);
    e.asked_by_user.erase(it);
    return input;
}

// Whether what the page did without the user may hand an address on: once
// per page, counted when it does.
bool take_hand_on(Entry& e) {
    if (e.hand_ons_left == 0) return false;
    --e.hand_ons_left;
    return true;
}

// Whether the user's input, or with none the page, may hand an address on.
// An input whose one is spent hands nothing on, and takes nothing of the
// page's.
bool may_hand_on(Entry& e, const Input& input) {
    return input ? std::exchange(input->hand_on, false) : take_hand_on(e);
}

// The hook's answer for an address the main frame is going to: true loads
// it. Only an address the hook turns down spends a hand-on.
bool main_frame_may_load(Entry& e, const char* uri, const Input& input) {
    const std::string address = uri ? uri : "";
    if (e.on_navigation(address, false)) return true;
    if (may_hand_on(e, input)) e.on_navigation(address, true);
    return false;
}

// A navigation of the user's that gets no response in any frame, where the
// hook cannot meet the main frame, is answered at once, whichever frame it
// comes from: an address for another program (mailto:, tel:), as a browser
// hands it on from any frame, and a link to about:blank. A frame that a
// click's handler makes (about:blank, about:srcdoc) loads.
bool answered_at_once(std::string_view scheme, WebKitNavigationAction* action) {
    if (scheme == "http" || scheme == "https" || scheme == "blob" || scheme == "data") return false;
    return scheme != "about" ||
           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
}

bool decide_navigation(Entry& e, WebKitNavigationAction* action, const std::string& url) {
    // The blank page of an unloaded window, which no page asked for.
    if (e.unloaded && url == "about:blank") return true;
    if (!e.on_navigation) return true;
    if (e.local_page) return e.on_navigation(url, false);
    // No frame of a remote page reads the computer's files.
    const char* scheme = g_uri_peek_scheme(url.c_str());  // lower case, interned
    if (scheme && std::string_view(scheme) == "file") return false;
    // A script's click() is no click of the user's, and a navigation no input
    // started never inherits what one asked of the same address before.
    Input input = input_of(e, action);
    if (!input) {
        forget_asked(e, url);
        return true;
    }
    if (scheme && answered_at_once(scheme, action)) return main_frame_may_load(e, url.c_str(), input);
    note_asked_by_user(e, url, std::move(input));
    return true;
}

// What the server sent to be saved rather than shown.
bool is_attachment(WebKitResponsePolicyDecision* response) {
    WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(answer);
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (!disposition) return false;
    std::string_view kind(disposition);
    kind = kind.substr(0, kind.find(';'));
    while (!kind.empty() && g_ascii_isspace(kind.front())) kind.remove_prefix(1);
    while (!kind.empty() && g_ascii_isspace(kind.back())) kind.remove_suffix(1);
    return kind.size() == 10 && g_ascii_strncasecmp(kind.data(), "attachment", kind.size()) == 0;
}

// TRUE when the rule answered the response; FALSE leaves it to WebKit.
gboolean decide_response(Entry& e, WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!hooks_main_frame_only(e)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        // Whatever the user asked of the address, a frame went there: none
        // of it is left for the window.
        if (uri) forget_asked(e, uri);
        // A frame never saves a file, whoever clicked in it.
        if (!is_attachment(response)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A page takes what the user asked of its address; a file to save leaves
    // it to its download.
    const bool to_save = is_attachment(response) || !webkit_response_policy_decision_is_mime_type_supported(response);
    const Input input = !uri ? nullptr : to_save ? asked_by_user(e, uri) : take_asked_by_user(e, uri);
    if (main_frame_may_load(e, uri, input)) {
        e.loaded_by_user = e.loaded_by_user || input;
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A window the page asks for is never made; the hook hears of it once per
// input of the user's, or while the page has a hand-on left.
void ask_for_window(Entry& e, const char* uri, const Input& input) {
    if (!e.on_new_window) return;
    if (hooks_main_frame_only(e) && !may_hand_on(e, input)) return;
    e.on_new_window(uri ? uri : "");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(*entry, decision);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool allow = false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        allow = decide_navigation(*entry, action, uri ? uri : "");
    else  // never a window of the page's own making
        ask_for_window(*entry, uri, input_of(*entry, action));
    if (allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A request for a window that did not come through the new-window policy
// (a script's window.open): the same rule answers it, and no window is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    ask_for_window(*entry, request ? webkit_uri_request_get_uri(request) : nullptr, input_of(*entry, action));
    return nullptr;
}

// Whether the window's own load is at this address: where it was asked to go,
// or where its last redirect took it.
bool own_load_is_at(const Entry& e, const char* uri) {
    return e.loaded_by_program && uri && !e.own_load_at.empty() && e.own_load_at == uri;
}

// A page of the main frame's: what the user asked for is spent, and a page
// the window or the user loaded has a hand-on of its own. One the page moved
// to by itself, or one loaded again by itself, keeps what was left, so that
// a frame cannot win a new one by moving the page back and forth or by
// ending its web process.
//
// The window's page is the one committed where the window's load went. A
// page's navigation may take that load's place before WebKit starts it, and
// WebKit's start events do not say whose load started nor, for a page's, where
// it goes (the web view's address is still the old page's then), so only the
// address the load was asked for, and each redirect, tell.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    if (event == WEBKIT_LOAD_REDIRECTED && e->loaded_by_program) {
        const char* uri = webkit_web_view_get_uri(view);
        e->own_load_at = uri ? uri : "";
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (own_load_is_at(*e, webkit_web_view_get_uri(view)) || e->loaded_by_user) e->hand_ons_left = 1;
    e->loaded_by_program = e->loaded_by_user = false;
    e->own_load_at.clear();
    e->asked_by_user.clear();
}

// A main-frame load stopped before its page came: another navigation took
// its place (the page's script, a frame moving the whole page) or the rule
// turned its response down. Whatever page comes next is none the user
// loaded, nor, where the stopped load was the window's own, the window.
// (WebKit reports a page's load that the window's own stopped under the
// page's address: that one is no stop of the window's.)
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    if (!load_stopped(error)) return FALSE;
    if (own_load_is_at(*e, uri)) {
        e->loaded_by_program = false;
        e->own_load_at.clear();
    }
    e->loaded_by_user = false;
    return FALSE;
}

// Lets a download go on where a click or key of the user's asked for it in
// the main frame of a window that shows its address, one per input (saved
// as downloads.h says); cancels any other before it writes anything.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* e = view ? static_cast<Entry*>(g_object_get_data(G_OBJECT(view), kEntryKey)) : nullptr;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const Input input = e && uri && hooks_main_frame_only(*e) ? take_asked_by_user(*e, uri) : nullptr;
    if (input && e->on_navigation(uri, false) && std::exchange(input->download, false)) {
        e->loaded_by_user = false;  // what the user asked for came as a file, not as a page
        save_download(e->owner->app(), download);
        return;
    }
    webkit_download_cancel(download);
}

}  // namespace

void connect_page_rule(Entry& e) {
    GObject* view = G_OBJECT(e.view);
    g_object_set_data(view, kEntryKey, &e);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &e);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &e);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &e);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &e);
    // Before WebKit's own handlers, which pass them to the page.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_user_input), &e);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_user_input), &e);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_key_release), &e);
    g_signal_connect(view, "focus-out-event", G_CALLBACK(on_focus_out), &e);
    g_signal_connect(view, "touch-event", G_CALLBACK(on_user_input), &e);
}

void disconnect_page_rule(Entry& e) {
    if (e.view) g_object_set_data(G_OBJECT(e.view), kEntryKey, nullptr);
}

void watch_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

bool load_stopped(const GError* error) {
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

void note_own_load(Entry& e) {
    // The web view shows the address it was asked for, as WebKit writes it,
    // as soon as it is asked.
    const char* uri = webkit_web_view_get_uri(e.view);
    e.loaded_by_program = true;
    e.own_load_at = uri ? uri : "";
}

bool refused_after_all(Entry& e, const char* uri) {
    return hooks_main_frame_only(e) && !main_frame_may_load(e, uri, uri ? asked_by_user(e, uri) : nullptr);
}

}  // namespace halyx_desktop::shell::gtk
