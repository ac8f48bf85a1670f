#pragma once

#include <atomic>

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// Native notifications through libnotify. Notifications are created and
// shown on the main thread, where their signals arrive.
class GtkNotifier final : public Notifier {
public:
    explicit GtkNotifier(App& app) : app_(app) {}
    Status set_notifying_application(const std::string& app_id) override;
    bool notifying_application_set() override { return registered_; }
    Status post(const NativeNotification& notification,
                std::function<void(NotificationAnswer)> on_answer) override;

private:
    App& app_;
    std::atomic<bool> registered_{false};
};

}  // namespace halyx_desktop::shell::gtk
