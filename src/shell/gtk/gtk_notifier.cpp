#include "shell/gtk/gtk_notifier.h"

#include <libnotify/notify.h>

namespace halyx_desktop::shell::gtk {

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

Status GtkNotifier::post(const NativeNotification&, std::function<void(NotificationAnswer)>) {
    return fail("notifications are not available");
}

}  // namespace halyx_desktop::shell::gtk
