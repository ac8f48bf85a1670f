#pragma once

#include <atomic>

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// Native notifications through libnotify.
class GtkNotifier final : public Notifier {
public:
    explicit GtkNotifier(App& app) : app_(app) {}
    Status set_notifying_application(const std::string& app_id) override;
    Status post(const NativeNotification& notification,
                std::function<void(NotificationAnswer)> on_answer) override;

private:
    [[maybe_unused]] App& app_;
    std::atomic<bool> registered_{false};
};

}  // namespace halyx_desktop::shell::gtk
