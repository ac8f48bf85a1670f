#include "shell/gtk/page_rule.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string_view>

#include "shell/gtk/downloads.h"

namespace halyx_desktop::shell::gtk {

namespace {

using Entry = GtkWindows::Entry;

// The window a web view belongs to, kept on the view for its downloads.
constexpr const char* kEntryKey = "halyx-window-entry";
// How many addresses the user's clicks and keys asked for are kept at once.
constexpr std::size_t kAskedKept = 8;

// A remote page's window applies its navigation hook to where the window
// itself goes; its frames load as they would in a browser, under the page's
// own rules. WebKit names no frame when it asks about a navigation, so the
// hook meets the main frame where WebKit does tell: at the response to its
// page, or at the failure of a load that got none. A link the user clicked
// is the exception, answered at once, so that an address the window does not
// show is never asked for. The local pages are held to their hook in every
// frame.
bool hooks_main_frame_only(const Entry& e) { return !e.local_page && e.on_navigation; }

// WebKit gives a navigation's address with its fragment and a download's
// without; neither is the server's business.
std::string_view without_fragment(std::string_view address) { return address.substr(0, address.find('#')); }

void note_asked_by_user(Entry& e, std::string_view address) {
    if (e.asked_by_user.size() == kAskedKept) e.asked_by_user.pop_front();
    e.asked_by_user.emplace_back(without_fragment(address));
}

bool asked_by_user(const Entry& e, std::string_view address) {
    return std::find(e.asked_by_user.begin(), e.asked_by_user.end(), without_fragment(address)) !=
           e.asked_by_user.end();
}

bool take_asked_by_user(Entry& e, std::string_view address) {
    auto it = std::find(e.asked_by_user.begin(), e.asked_by_user.end(), without_fragment(address));
    if (it == e.asked_by_user.end()) return false;
    e.asked_by_user.erase(it);
    return true;
}

// Whether what the page did without the user may hand an address on: once
// per page, counted when it does.
bool take_hand_on(Entry& e) {
    if (e.hand_ons_left == 0) return false;
    --e.hand_ons_left;
    return true;
}

// The hook's answer for an address the main frame is going to: true loads
// it. A refused address goes on to the system's handler when the user asked
// for it, and otherwise while the page has a hand-on left.
bool main_frame_may_load(Entry& e, const char* uri, bool by_user) {
    const std::string address = uri ? uri : "";
    if (by_user) return e.on_navigation(address, true);
    // Only an address the hook turns down spends the page's hand-on.
    if (e.on_navigation(address, false)) return true;
    if (take_hand_on(e)) e.on_navigation(address, true);
    return false;
}

bool decide_navigation(Entry& e, WebKitNavigationAction* action, const std::string& url) {
    // The blank page of an unloaded window, which no page asked for.
    if (e.unloaded && url == "about:blank") return true;
    if (!e.on_navigation) return true;
    if (e.local_page) return e.on_navigation(url, false);
    // No frame of a remote page reads the computer's files.
    const char* scheme = g_uri_peek_scheme(url.c_str());  // lower case, interned
    if (scheme && std::string_view(scheme) == "file") return false;
    // A script's click() is no click of the user's.
    if (!webkit_navigation_action_is_user_gesture(action)) return true;
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        !main_frame_may_load(e, url.c_str(), true))
        return false;
    // Its redirects come back here with the same gesture.
    note_asked_by_user(e, url);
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
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        // A frame never saves a file, whoever clicked in it.
        if (!is_attachment(response)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const bool by_user = uri && asked_by_user(e, uri);
    if (main_frame_may_load(e, uri, by_user)) {
        e.loaded_by_user = e.loaded_by_user || by_user;
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A window the page asks for is never made; the hook hears of it when the
// user asked, or while the page has a hand-on left.
void ask_for_window(Entry& e, const char* uri, bool by_user) {
    if (!e.on_new_window) return;
    if (hooks_main_frame_only(e) && !by_user && !take_hand_on(e)) return;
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
        ask_for_window(*entry, uri, webkit_navigation_action_is_user_gesture(action));
    if (allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A request for a window that did not come through the new-window policy
// (a script's window.open): the same rule answers it, and no window is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    ask_for_window(*static_cast<Entry*>(data), request ? webkit_uri_request_get_uri(request) : nullptr,
                   action && webkit_navigation_action_is_user_gesture(action));
    return nullptr;
}

// A page of the main frame's: the user's clicks and keys are spent, and a
// page the window or the user loaded has a hand-on of its own. One the page
// moved to by itself keeps what was left, so that a frame cannot win a new
// one by moving the page back and forth.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (e->loaded_by_program || e->loaded_by_user) e->hand_ons_left = 1;
    e->loaded_by_program = e->loaded_by_user = false;
    e->asked_by_user.clear();
}

// Lets a download go on where the user asked for it in the main frame of a
// window that shows its address (saved as downloads.h says); cancels any
// other before it writes anything.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* e = view ? static_cast<Entry*>(g_object_get_data(G_OBJECT(view), kEntryKey)) : nullptr;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (e && uri && hooks_main_frame_only(*e) && take_asked_by_user(*e, uri) && e->on_navigation(uri, false)) {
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
}

void disconnect_page_rule(Entry& e) {
    if (e.view) g_object_set_data(G_OBJECT(e.view), kEntryKey, nullptr);
}

void watch_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void note_own_load(Entry& e) { e.loaded_by_program = true; }

bool refused_after_all(Entry& e, const char* uri) {
    return hooks_main_frame_only(e) && !main_frame_may_load(e, uri, uri && asked_by_user(e, uri));
}

}  // namespace halyx_desktop::shell::gtk
