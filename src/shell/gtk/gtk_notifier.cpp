#include "shell/gtk/gtk_notifier.h"

#include <libnotify/notify.h>

#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "context/context.h"
#include "shell/gtk/activation_token.h"

namespace halyx_desktop::shell::gtk {

namespace {

constexpr const char* kDefaultAction = "default";
// libnotify refuses an action without a label. Most servers take the
// default action as a click on the notification itself; some draw it as a
// button with this label as well (xfce4-notifyd does).
constexpr const char* kDefaultActionLabel = "Open";

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr guint kWatchStartSeconds = 5;

// One posted notification, alive until the server closes it or leaves the
// bus. Touched only on the notifier's thread.
struct Posted {
    NotifyNotification* notification = nullptr;
    std::function<void(NotificationAnswer)> on_answer;
    // The unique bus name of the server that took it; empty when unknown.
    std::string server = {};
    bool answered = false;

    void answer(NotificationAnswer a) {
        if (answered) return;
        answered = true;
        auto callback = std::move(on_answer);
        on_answer = nullptr;
        if (callback) callback(a);
    }
};

// The open notifications, for answering them when the server leaves.
std::set<Posted*>& open_notifications() {
    static std::set<Posted*> open;
    return open;
}

// Ends a notification for good: answered, signals disconnected, freed.
void finish(Posted* posted, NotificationAnswer answer) {
    posted->answer(answer);
    open_notifications().erase(posted);
    g_signal_handlers_disconnect_by_data(posted->notification, posted);
    g_object_unref(posted->notification);
    delete posted;
}

// The unique bus name of the server as the name watch last saw it.
// Notifier thread only.
std::string& watched_server() {
    static std::string server;
    return server;
}

// The watch's answers set the flag they are given: the watch knows the server.
void on_server_appeared(GDBusConnection*, const char*, const char* owner, gpointer known) {
    watched_server() = owner ? owner : "";
    *static_cast<bool*>(known) = true;
}

// The news of a server leaving comes through this thread's loop, so it can
// arrive after a show that ran meanwhile has started the next server and
// posted to it: only what went to the server that left is gone.
void on_server_vanished(GDBusConnection*, const char*, gpointer known) {
    *static_cast<bool*>(known) = true;
    const std::string gone = std::exchange(watched_server(), std::string());
    // A copy: finishing changes the set.
    const std::set<Posted*> open = open_notifications();
    for (Posted* posted : open)
        if (posted->server.empty() || posted->server == gone) finish(posted, NotificationAnswer::Dismissed);
}

// The unique bus name that owns the server's name now, or empty.
std::string server_owner() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return {};
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return {};
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
}

bool server_has(const char* capability) {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* c = caps; c; c = c->next)
        if (std::strcmp(static_cast<const char*>(c->data), capability) == 0) found = true;
    g_list_free_full(caps, g_free);
    return found;
}

struct ActionData {
    App* app;
    Posted* posted;
};

void on_default_action(NotifyNotification* notification, char*, gpointer data) {
    auto* action = static_cast<ActionData*>(data);
    // The token is only readable while the action is being handled. The
    // display is the main thread's: the token goes there ahead of anything
    // the click's follow-up asks of it.
    if (const char* token = notify_notification_get_activation_token(notification)) {
        action->app->post_to_main([token = std::string(token)] { use_activation_token(token.c_str()); });
    }
    action->posted->answer(NotificationAnswer::Clicked);
}

void on_closed(NotifyNotification*, gpointer data) {
    finish(static_cast<Posted*>(data), NotificationAnswer::Dismissed);
}

// The texts are plain text. A server that reads bodies as markup says so
// ("body-markup"; dunst, GNOME Shell and KDE do): it gets the body escaped, so
// that "<" and "&" show as sent and no tag hides text or adds a link that
// never passed the link check. A server without it shows the body as it
// comes, so escaping there would show the entities. The summary is plain
// text for every server.
std::string body_for_server(const std::string& body) {
    if (!server_has("body-markup")) return body;
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

NotifyNotification* new_notification(const std::string& desktop_entry, const NativeNotification& n) {
    const std::string body = body_for_server(n.body);
    NotifyNotification* notification = notify_notification_new(
        n.title.c_str(), body.c_str(), n.icon_path.empty() ? nullptr : n.icon_path.c_str());
    // The desktop entry the server takes the application's icon from, and
    // GNOME its per-application notification settings.
    if (notification) notify_notification_set_hint_string(notification, "desktop-entry", desktop_entry.c_str());
    return notification;
}

Status show(App& app, const std::string& desktop_entry, const NativeNotification& n,
            std::function<void(NotificationAnswer)> on_answer) {
    NotifyNotification* notification = new_notification(desktop_entry, n);
    if (!notification) return fail("could not create the notification");

    auto* posted = new Posted{notification, std::move(on_answer)};
    // A server without actions (its capabilities say so) still shows the
    // notification; it just cannot be clicked through, so only its closing
    // is reported.
    if (server_has("actions")) {
        notify_notification_add_action(notification, kDefaultAction, kDefaultActionLabel, on_default_action,
                                       new ActionData{&app, posted},
                                       [](gpointer data) { delete static_cast<ActionData*>(data); });
    }
    g_signal_connect(notification, "closed", G_CALLBACK(on_closed), posted);

    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
        std::string text = error ? error->message : "the notification service did not answer";
        g_clear_error(&error);
        // Nothing was shown, so nothing will answer: drop it unanswered.
        g_signal_handlers_disconnect_by_data(notification, posted);
        g_object_unref(notification);
        posted->on_answer = nullptr;
        delete posted;
        return fail(text);
    }
    // The reference is released when the server reports the notification
    // closed, or leaves the bus. Some servers never report it (GNOME keeps
    // it in its history); the waiting thread then stays blocked, which is
    // what it must do until the user answers. The server that answered the
    // show owns the name now (unless it has already left, when none does).
    posted->server = server_owner();
    open_notifications().insert(posted);
    return success();
}

}  // namespace

GtkNotifier::GtkNotifier(App& app) : app_(app) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> watching;
    auto started = watching.get_future();
    thread_ = std::thread([this, &watching] {
        g_main_context_push_thread_default(context_);
        // Name watches and libnotify's signals come to the context that is
        // this thread's default when they are set up: this one.
        bool known = false;
        const guint watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_server_appeared, on_server_vanished, &known, nullptr);
        // Nothing is posted before the watch knows the server of the moment,
        // so that it sees every server a notification goes to leave. A bus
        // that does not answer holds the start no longer than a few seconds.
        GSource* limit = g_timeout_source_new_seconds(kWatchStartSeconds);
        g_source_set_callback(
            limit,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &known, nullptr);
        g_source_attach(limit, context_);
        while (!known) g_main_context_iteration(context_, TRUE);
        g_source_destroy(limit);
        g_source_unref(limit);
        watching.set_value();
        g_main_loop_run(loop_);
        g_bus_unwatch_name(watch);
        g_main_context_pop_thread_default(context_);
    });
    started.wait();
}

GtkNotifier::~GtkNotifier() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

Status GtkNotifier::run_on_notifier_thread(std::function<Status()> work) {
    struct Job {
        std::function<Status()> work;
        std::promise<Status> done;
    };
    // Dropped unrun when the thread ends first, which breaks the promise.
    auto* job = new Job{std::move(work), {}};
    auto done = job->done.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            j->done.set_value(j->work());
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    try {
        return done.get();
    } catch (const std::future_error&) {
        return fail("the notification service has ended");
    }
}

Status GtkNotifier::set_notifying_application(const std::string& app_id) {
    // libnotify's initialisation is once per process; a second registration
    // is refused rather than silently renaming the application.
    if (registered_.exchange(true)) return fail("the notifying application is already set");
    // The identifier names the desktop entry. The application's name, which
    // servers show and list the application by (xfce4-notifyd's settings,
    // dunst's rules), is the product's, as on the notice of a failed start.
    const std::string name = app_.context().display_name();
    Status initialised = run_on_notifier_thread([this, &app_id, &name]() -> Status {
        if (!notify_init(name.c_str())) return fail("could not register with the notification service");
        desktop_entry_ = app_id;
        return success();
    });
    if (!initialised) registered_ = false;
    return initialised;
}

void GtkNotifier::post_to_notifier_thread(std::function<void()> work) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

NotifyNotification* GtkNotifier::make_notification(const NativeNotification& notification) {
    if (!notify_is_initted()) return nullptr;
    return new_notification(desktop_entry_, notification);
}

void GtkNotifier::change_notification(NotifyNotification* shown, const NativeNotification& notification) {
    notify_notification_update(shown, notification.title.c_str(), body_for_server(notification.body).c_str(),
                               notification.icon_path.empty() ? nullptr : notification.icon_path.c_str());
}

bool GtkNotifier::server_takes_actions() { return server_has("actions"); }

Status GtkNotifier::post(const NativeNotification& notification,
                         std::function<void(NotificationAnswer)> on_answer) {
    if (!registered_) return fail("the notifying application is not set");
    return run_on_notifier_thread([this, &notification, &on_answer]() -> Status {
        if (!notify_is_initted()) return fail("the notifying application is not set");
        return show(app_, desktop_entry_, notification, std::move(on_answer));
    });
}

}  // namespace halyx_desktop::shell::gtk
