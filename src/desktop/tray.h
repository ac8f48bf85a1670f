// The tray menu, the tray icon and the connection status line.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop {

// The id by which refresh_tray finds the tray icon again.
inline constexpr const char* kTrayIconId = "halyx";

// The tray menu at creation, in menu order.
std::vector<shell::TrayMenuItem> tray_menu_items(bool start_at_sign_in);

// Asks the launch agent for the check mark of "Start at sign-in", then
// builds the tray with create_tray.
Status build_tray(shell::App& app);

// Builds the menu, registers StartupItem and TrayItems and builds the icon.
Status create_tray(shell::App& app, bool start_at_sign_in);

// Runs on the main thread.
void on_tray_menu_event(shell::App& app, const std::string& id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

// Replaces the status line; any other text than "Notifications connected"
// also forgets the unread count.
void set_connection_status(shell::App& app, const std::string& text);

// The texts refresh_tray puts in the menu and the tooltip.
struct TrayTexts {
    std::string settings;
    std::string connection;
    std::string unread;
    std::string tooltip;

    friend bool operator==(const TrayTexts&, const TrayTexts&) = default;
};

TrayTexts tray_texts(const std::string& status, std::optional<std::uint64_t> unread,
                     bool alerts_paused, bool update_ready);

// Brings the menu and the icon in line with the state. Any thread.
void refresh_tray(shell::App& app);

// Refreshes the tray every 30 seconds until stopped.
void refresh_loop(shell::App& app, std::stop_token stop);

}  // namespace halyx_desktop
