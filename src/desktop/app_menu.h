// The application menu and text zoom.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace halyx_desktop {

// The one application-wide menu: "Halyx", "Edit" and "View".
std::vector<shell::Submenu> app_menu_model();

// Registers the notifying application, then installs the application menu.
Status build_app_menu(shell::App& app);

// The text size a View item leads to from z; none for any other id. Not
// rounded: 1.0 + 0.1 + 0.1 is 1.2000000000000002.
std::optional<double> next_zoom(double z, const std::string& id);

// Handles the View menu's text-size items by id; other ids are ignored.
void on_zoom_menu_event(shell::App& app, const std::string& id);

// Gives the windows "main" and "onboarding" the signed-in account's text size.
void apply_zoom(shell::App& app);

}  // namespace halyx_desktop
