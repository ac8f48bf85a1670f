// The application menu and text zoom.
#pragma once

#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop {

// Registers the notifying application, then installs the application menu.
Status build_app_menu(shell::App& app);

// Handles the View menu's text-size items by id; other ids are ignored.
void on_zoom_menu_event(shell::App& app, const std::string& id);

// Gives the windows "main" and "onboarding" the signed-in account's text size.
void apply_zoom(shell::App& app);

}  // namespace halyx_desktop
