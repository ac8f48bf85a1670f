#pragma once

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// Not built yet: every operation reports that the facility is unavailable.
class GtkNotifier final : public Notifier {
public:
    explicit GtkNotifier(App& app) : app_(app) {}
    Status set_notifying_application(const std::string&) override { return fail("notifications are not available"); }
    Status post(const NativeNotification&, std::function<void(NotificationAnswer)>) override { return fail("notifications are not available"); }
private:
    [[maybe_unused]] App& app_;
};

}  // namespace halyx_desktop::shell::gtk
