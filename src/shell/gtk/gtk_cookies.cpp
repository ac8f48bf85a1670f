/*
 * Reads and writes the cookies of the main window's WebKit website data through its
 * WebKitCookieManager, and only while a "main" toplevel exists. A read builds one shared
 * PendingRead and gives a handle to a timer and another to the asynchronous WebKit call; whichever
 * finishes first answers, and the later one finds it answered and does nothing. A write turns the
 * seam's Cookie into a SoupCookie and reports through a heap-held callback that the completion
 * frees.
 */
#include "shell/gtk/gtk_cookies.h"

#include <webkit2/webkit2.h>

#include <climits>
#include <memory>

#include "shell/gtk/gtk_windows.h"
#include "shell/gtk/web_context.h"

namespace halyx_desktop::shell::gtk {

namespace {

constexpr const char* kMainWindow = "main";
// The store answers within this time or the read fails.
constexpr guint kReadTimeoutMillis = 1000;

// The main window's store is the web views' website data: it answers through
// WebKit's network process without a web view or web context (a start into
// the tray has neither until the window is first shown).
WebKitCookieManager* cookie_manager(App& app) {
    // Without a main toplevel no manager is returned, so both calls fail before they touch WebKit.
    if (!static_cast<GtkWindows&>(app.windows()).toplevel(kMainWindow)) return nullptr;
    WebKitWebsiteDataManager* data = website_data(app);
    return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

// Shared by the timer and the read callback; answer lets done run at most once whichever of them
// comes first.
struct PendingRead {
    std::function<void(Result<std::vector<Cookie>>)> done;
    GCancellable* cancellable = nullptr;
    guint timeout = 0;
    bool answered = false;

    ~PendingRead() {
        if (cancellable) g_object_unref(cancellable);
    }
    void answer(Result<std::vector<Cookie>> result) {
        if (answered) return;
        answered = true;
        // Moved out before the call, so the callback and what it captures are released once it has
        // run.
        auto callback = std::move(done);
        callback(std::move(result));
    }
};

using PendingHandle = std::shared_ptr<PendingRead>;

std::string same_site_text(SoupSameSitePolicy policy) {
    switch (policy) {
        case SOUP_SAME_SITE_POLICY_LAX: return "Lax";
        case SOUP_SAME_SITE_POLICY_STRICT: return "Strict";
        case SOUP_SAME_SITE_POLICY_NONE: return "None";
    }
    // Any policy not listed gives an empty text, the same as a cookie with no SameSite value.
    return "";
}

Cookie from_soup(SoupCookie* c) {
    Cookie cookie;
    cookie.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
    cookie.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
    cookie.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
    cookie.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "";
    // A session cookie has no expiry date, so expires stays unset.
    if (GDateTime* expires = soup_cookie_get_expires(c)) cookie.expires = g_date_time_to_unix(expires);
    cookie.secure = soup_cookie_get_secure(c);
    cookie.http_only = soup_cookie_get_http_only(c);
    cookie.same_site = same_site_text(soup_cookie_get_same_site_policy(c));
    return cookie;
}

void on_cookies(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingHandle> pending(static_cast<PendingHandle*>(data));
    GError* error = nullptr;
    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    // Removing the timer also drops its handle through the timer's destroy function, so
    // PendingRead is freed once this handle goes too.
    if ((*pending)->timeout) {
        g_source_remove((*pending)->timeout);
        (*pending)->timeout = 0;
    }
    if (error) {
        g_error_free(error);
        (*pending)->answer(fail("the cookie store could not answer"));
        return;
    }
    std::vector<Cookie> cookies;
    for (GList* item = list; item; item = item->next) {
        auto* c = static_cast<SoupCookie*>(item->data);
        cookies.push_back(from_soup(c));
        // Each SoupCookie and the list belong to the caller of the finish call, so they are freed
        // once copied.
        soup_cookie_free(c);
    }
    g_list_free(list);
    (*pending)->answer(std::move(cookies));
}

}  // namespace

GtkCookieStore::GtkCookieStore(App& app) : app_(app) {}

void GtkCookieStore::cookies_for_url(const std::string& url,
                                     std::function<void(Result<std::vector<Cookie>>)> done) {
    WebKitCookieManager* manager = cookie_manager(app_);
    if (!manager) {
        done(fail("the main window is not open"));
        return;
    }
    auto pending = std::make_shared<PendingRead>();
    pending->done = std::move(done);
    pending->cancellable = g_cancellable_new();
    // The timer holds a handle of its own, deleted by the destroy function, so PendingRead
    // outlives whichever of timer and read ends last.
    pending->timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kReadTimeoutMillis,
        [](gpointer data) -> gboolean {
            auto& p = *static_cast<PendingHandle*>(data);
            p->timeout = 0;
            // Cancelling makes the read end with an error; on_cookies then calls answer, which is
            // ignored because answered is already set.
            g_cancellable_cancel(p->cancellable);
            p->answer(fail("the cookie store did not answer"));
            return G_SOURCE_REMOVE;
        },
        new PendingHandle(pending), [](gpointer data) { delete static_cast<PendingHandle*>(data); });
    webkit_cookie_manager_get_cookies(manager, url.c_str(), pending->cancellable, on_cookies,
                                      new PendingHandle(pending));
}

void GtkCookieStore::add_cookie(const Cookie& cookie, std::function<void(Status)> done) {
    WebKitCookieManager* manager = cookie_manager(app_);
    if (!manager) {
        if (done) done(fail("the main window is not open"));
        return;
    }
    // The store needs a path; "/" keeps a session cookie usable for the whole service.
    const std::string path = cookie.path.empty() ? "/" : cookie.path;
    // -1 asks libsoup for a session cookie; a given max_age is clamped into int, so a negative one
    // becomes 0 and 5000000000 becomes INT_MAX.
    int max_age = -1;
    if (cookie.max_age) max_age = static_cast<int>(std::clamp<std::int64_t>(*cookie.max_age, 0, INT_MAX));
    SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                    path.c_str(), max_age);
    if (!c) {
        if (done) done(fail("the cookie is not valid"));
        return;
    }
    // An explicit expiry is used only when no max_age was given: max_age wins when both are set.
    if (!cookie.max_age && cookie.expires) {
        GDateTime* when = g_date_time_new_from_unix_utc(*cookie.expires);
        if (when) {
            soup_cookie_set_expires(c, when);
            g_date_time_unref(when);
        }
    }
    soup_cookie_set_secure(c, cookie.secure);
    soup_cookie_set_http_only(c, cookie.http_only);
    // Any other same_site text, including empty, leaves libsoup's default policy.
    if (cookie.same_site == "Lax") soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_LAX);
    else if (cookie.same_site == "Strict") soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_STRICT);
    else if (cookie.same_site == "None") soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_NONE);
    // Freed by the completion's unique_ptr; done may be empty, which is checked before it is
    // called.
    auto* callback = new std::function<void(Status)>(std::move(done));
    webkit_cookie_manager_add_cookie(
        manager, c, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Status)>> cb(static_cast<std::function<void(Status)>*>(data));
            GError* error = nullptr;
            gboolean ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
            if (error) g_error_free(error);
            if (*cb) (*cb)(ok ? success() : Status(fail("the cookie could not be stored")));
        },
        callback);
    soup_cookie_free(c);
}

}  // namespace halyx_desktop::shell::gtk
