// The Notify calls on the session bus as the notification server receives
// them, read with dbus-monitor: what dunst's history does not keep (the
// application name, the desktop-entry hint, the actions, which notification
// a call changes in place) and what it drops when one does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace halyx_desktop::testing {

struct NotifyCall {
    std::string app_name;
    unsigned replaces_id = 0;  // the notification it changes in place; 0 for a new one
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // identifier, label, identifier, label, ...
    std::optional<std::string> desktop_entry;
};

class NotifyCalls {
public:
    // Returns once the monitor watches the bus.
    NotifyCalls();
    ~NotifyCalls();
    NotifyCalls(const NotifyCalls&) = delete;
    NotifyCalls& operator=(const NotifyCalls&) = delete;

    bool watching() const { return monitor_.pid > 0; }
    // Ends the monitor and returns every call it saw, in order.
    std::vector<NotifyCall> stop();
    // What the monitor printed, for a failure's message.
    const std::string& printed() const { return printed_; }

private:
    Child monitor_;
    std::string printed_;
};

}  // namespace halyx_desktop::testing
