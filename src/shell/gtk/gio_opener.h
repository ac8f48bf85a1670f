// Opens addresses with the desktop's default handler (GIO). The system's
// notification settings have no address on Linux: the opener starts the
// running desktop's own notification settings for kNotificationSettingsUrl.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace halyx_desktop::shell::gtk {

// What the opener asks of the system; tests put recorders in its place.
struct OpenerSystem {
    // Opens an address with the desktop's default handler for it. Main thread.
    std::function<Status(const std::string& url)> open_default;
    // Whether a program is installed (on PATH).
    std::function<bool(const std::string& program)> installed;
    // Starts a program with its arguments, without waiting for it to end.
    std::function<Status(const std::vector<std::string>& command)> launch;
    // The running desktop as XDG_CURRENT_DESKTOP names it ("ubuntu:GNOME").
    std::function<std::string()> current_desktop;
};

// The real system: GIO's default handlers, PATH, g_spawn and the environment.
OpenerSystem system_opener();

// The command lines that open the notification settings of the desktops
// named in an XDG_CURRENT_DESKTOP value, in its order: GNOME Settings'
// notifications panel, KDE System Settings' notifications module, XFCE's
// notification settings. Other desktops have none.
std::vector<std::vector<std::string>> notification_settings_commands(const std::string& current_desktop);

class GioOpener final : public Opener {
public:
    explicit GioOpener(App& app, OpenerSystem system = system_opener());
    Status open_url(const std::string& url) override;

private:
    Status open_notification_settings();

    App& app_;
    OpenerSystem system_;
};

}  // namespace halyx_desktop::shell::gtk
