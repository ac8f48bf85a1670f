#include "notifications/notification.h"

namespace halyx_desktop::notifications {

Status spawn_notification_thread(shell::App&, const std::string&, const std::string&,
                                 std::optional<NotificationTarget>) {
    return fail("Could not start desktop notification");
}

}  // namespace halyx_desktop::notifications
