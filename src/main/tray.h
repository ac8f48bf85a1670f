// The tray menu, the tray icon and the connection status line.
#pragma once

#include <stop_token>
#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop {

// Builds the tray menu and icon and registers StartupItem and TrayItems.
Status build_tray(shell::App& app);

// Replaces the status line; any other text than "Notifications connected"
// also forgets the unread count.
void set_connection_status(shell::App& app, const std::string& text);

void refresh_tray(shell::App& app);

// Refreshes the tray every 30 seconds until stopped.
void refresh_loop(shell::App& app, std::stop_token stop);

}  // namespace halyx_desktop
