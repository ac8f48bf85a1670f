// A failed start shown where a user looks: a program started from a launcher
// or at sign-in has a standard error that nobody reads.
#pragma once

#include <chrono>
#include <string>

namespace halyx_desktop::shell::gtk {

// Posts the summary and the detail as a desktop notification of the named
// application on the session bus. Waits for the notification server's answers at most `limit` in all,
// and never for the user; without a session bus or a notification server it
// returns at once. Failures are dropped: the report on standard error stands.
void post_start_failure(const std::string& app_name, const std::string& summary, const std::string& detail,
                        std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace halyx_desktop::shell::gtk
