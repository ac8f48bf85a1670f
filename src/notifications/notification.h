// Native notifications and the click follow-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop::notifications {

// Where a click leads.
struct NotificationTarget {
    std::string url;       // absolute, on the service origin
    std::string audience;  // the batch's audience
    std::string cookie;    // the session cookie header it was delivered with

    friend bool operator==(const NotificationTarget&, const NotificationTarget&) = default;
};

// Everything one notification thread needs; the thread owns it.
struct NotificationJob {
    shell::App* app = nullptr;  // lives until the process exits
    std::string title;
    std::string body;
    std::optional<NotificationTarget> target;
};

// Starts the thread that shows one native notification and returns at once.
Status spawn_notification_thread(shell::App& app, const std::string& title,
                                 const std::string& body, std::optional<NotificationTarget> target);

// The body of a notification thread: posts the notification, waits for the
// user's answer, and follows a click up on the runtime.
void show_native_notification(NotificationJob job);

// How many notification threads are still running (posting or waiting for
// the user's answer).
std::size_t notification_threads_running();

// Opens the target in the main window while the same account and session are
// signed in, then brings the application forward in every case.
// A stop request abandons the cookie read (the application is ending).
void follow_notification_click(shell::App& app, const std::optional<NotificationTarget>& target,
                               std::stop_token stop = {});

// A random version 4 UUID written in lower-case hex with hyphens.
std::string format_uuid_v4(std::array<std::uint8_t, 16> random_bytes);
// The same from the operating system's random source.
Result<std::string> random_uuid_v4();

}  // namespace halyx_desktop::notifications
