// Native notifications and the click follow-up.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop::notifications {

// Where a click leads.
struct NotificationTarget {
    std::string url;       // absolute, on the service origin
    std::string audience;  // the batch's audience
    std::string cookie;    // the session cookie header it was delivered with
};

// Starts the thread that shows one native notification and returns at once.
Status spawn_notification_thread(shell::App& app, const std::string& title,
                                 const std::string& body, std::optional<NotificationTarget> target);

}  // namespace halyx_desktop::notifications
