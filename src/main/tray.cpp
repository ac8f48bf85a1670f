/*
 * Registers the tray's items, records the connection status line in Settings and refreshes the
 * tray; status and unread count each sit under their own lock.
 */
#include "main/tray.h"

#include <memory>

#include "main/records.h"
#include "preferences/settings.h"

namespace halyx_desktop {

Status build_tray(shell::App& app) {
    app.manage(std::make_shared<StartupItem>());
    app.manage(std::make_shared<TrayItems>());
    return success();
}

void set_connection_status(shell::App& app, const std::string& text) {
    auto settings = app.state<preferences::Settings>();
    // Without Settings in the app's state, the status is dropped and no refresh happens.
    if (!settings) return;
    {
        std::lock_guard lock(settings->connection.mutex);
        settings->connection.value = text;
    }
    // The text must match exactly, letter case included; each lock is released before the next is
    // taken.
    if (text != "Notifications connected") {
        std::lock_guard lock(settings->unread.mutex);
        settings->unread.value.reset();
    }
    refresh_tray(app);
}

void refresh_tray(shell::App&) {}

void refresh_loop(shell::App& app, std::stop_token stop) {
    while (shell::sleep_for(std::chrono::seconds(30), stop)) refresh_tray(app);
}

}  // namespace halyx_desktop
