#include "shell/gtk/gtk_notifier.h"

#include <libnotify/notify.h>

#include <cstring>

#include "shell/gtk/activation_token.h"

namespace halyx_desktop::shell::gtk {

namespace {

constexpr const char* kDefaultAction = "default";
// libnotify refuses an action without a label; servers show the default
// action as a click on the notification itself, not as a button.
constexpr const char* kDefaultActionLabel = "Open";

// One posted notification, alive until the server closes it. Touched only on
// the main thread.
struct Posted {
    NotifyNotification* notification = nullptr;
    std::function<void(NotificationAnswer)> on_answer;
    bool answered = false;

    void answer(NotificationAnswer a) {
        if (answered) return;
        answered = true;
        auto callback = std::move(on_answer);
        on_answer = nullptr;
        if (callback) callback(a);
    }
};

bool server_has(const char* capability) {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* c = caps; c; c = c->next)
        if (std::strcmp(static_cast<const char*>(c->data), capability) == 0) found = true;
    g_list_free_full(caps, g_free);
    return found;
}

void on_default_action(NotifyNotification* notification, char*, gpointer data) {
    // The token is only readable while the action is being handled.
    use_activation_token(notify_notification_get_activation_token(notification));
    static_cast<Posted*>(data)->answer(NotificationAnswer::Clicked);
}

void on_closed(NotifyNotification* notification, gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    posted->answer(NotificationAnswer::Dismissed);
    g_signal_handlers_disconnect_by_data(notification, data);
    g_object_unref(notification);
    delete posted;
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

Status show_on_main_thread(const NativeNotification& n,
                           std::function<void(NotificationAnswer)> on_answer) {
    const std::string body = body_for_server(n.body);
    NotifyNotification* notification = notify_notification_new(
        n.title.c_str(), body.c_str(), n.icon_path.empty() ? nullptr : n.icon_path.c_str());
    if (!notification) return fail("could not create the notification");

    auto* posted = new Posted{notification, std::move(on_answer)};
    // Servers without actions (xfce4-notifyd, for one) still show the
    // notification; it just cannot be clicked through, so only its closing
    // is reported.
    if (server_has("actions")) {
        notify_notification_add_action(notification, kDefaultAction, kDefaultActionLabel, on_default_action,
                                       posted, nullptr);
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
    // closed. Some servers never do (GNOME keeps it in its history); the
    // waiting thread then stays blocked, which is what it must do until the
    // user answers.
    return success();
}

}  // namespace

Status GtkNotifier::set_notifying_application(const std::string& app_id) {
    // libnotify's initialisation is once per process; a second registration
    // is refused rather than silently renaming the application.
    if (registered_.exchange(true)) return fail("the notifying application is already set");
    if (!notify_init(app_id.c_str())) {
        registered_ = false;
        return fail("could not register with the notification service");
    }
    return success();
}

Status GtkNotifier::post(const NativeNotification& notification,
                         std::function<void(NotificationAnswer)> on_answer) {
    if (!notify_is_initted()) return fail("the notifying application is not set");
    return run_on_main(app_, [&notification, &on_answer]() -> Status {
        return show_on_main_thread(notification, std::move(on_answer));
    });
}

}  // namespace halyx_desktop::shell::gtk
